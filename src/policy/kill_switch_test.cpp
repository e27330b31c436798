#include "policy/kill_switch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/test_log_capture.hpp"

namespace quillbeck::policy {
namespace {

namespace asio = boost::asio;

core::AgentId agent(const char* s) { return *core::AgentId::parse(s); }

std::vector<std::string> names(std::vector<core::AgentId> ids) {
  std::vector<std::string> out;
  for (auto& i : ids) out.push_back(i.as_str());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KillSwitchMap, FireReleaseAndList) {
  auto logs = core::testing::capture_target("quillbeck_policy::kill_switch");
  KillSwitchMap map;
  EXPECT_TRUE(map.stopped_agents().empty());

  map.cancel(agent("ghost"), "x");  // no entry: nothing happens, nothing is logged
  EXPECT_EQ(logs->lines().size(), 0u);
  EXPECT_FALSE(map.token_for(agent("ghost")).is_cancelled());

  auto a1 = map.token_for(agent("a"));
  auto a2 = map.token_for(agent("a"));
  EXPECT_TRUE(a1 == a2);
  map.token_for(agent("b"));
  map.cancel(agent("a"), "runaway loop");
  map.cancel(agent("b"), "");
  EXPECT_TRUE(a1.is_cancelled() && a2.is_cancelled());
  EXPECT_TRUE(map.token_for(agent("a")).is_cancelled());
  EXPECT_EQ(logs->count(spdlog::level::warn, "kill switch fired for agent=a reason=runaway loop"),
            1u);
  EXPECT_EQ(logs->count(spdlog::level::warn, "kill switch fired for agent=b reason="), 1u);
  EXPECT_EQ(names(map.stopped_agents()), (std::vector<std::string>{"a", "b"}));

  map.release(agent("a"));
  EXPECT_FALSE(map.token_for(agent("a")).is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());  // a request cut off stays cut off
  EXPECT_EQ(names(map.stopped_agents()), (std::vector<std::string>{"b"}));

  map.release(agent("new"));
  EXPECT_FALSE(map.token_for(agent("new")).is_cancelled());
  EXPECT_EQ(names(map.stopped_agents()), (std::vector<std::string>{"b"}));
  map.token_for(agent("A"));
  map.cancel(agent("A"), "case");
  EXPECT_FALSE(map.token_for(agent("a")).is_cancelled());
}

TEST(KillSwitchMap, ReleasingARunningAgentKeepsItsRequestsReachable) {
  KillSwitchMap map;
  auto in_flight = map.token_for(agent("a"));
  map.release(agent("a"));
  map.cancel(agent("a"), "stop");
  EXPECT_TRUE(in_flight.is_cancelled());
}

TEST(KillSwitchMap, FiringEndsAWaitingCoroutineAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  KillSwitchMap map;
  auto token = map.token_for(agent("a"));
  bool cut_off = false;
  auto request = [&]() -> asio::awaitable<void> {
    asio::steady_timer upstream(ioc, std::chrono::hours(1));  // an upstream that never answers
    auto wait = token.cancelled();
    auto read = upstream.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(wait) || std::move(read));
    cut_off = r.index() == 0;
  };
  auto fire = [&]() -> asio::awaitable<void> {
    map.cancel(agent("a"), "now");
    co_return;
  };
  asio::co_spawn(ioc, request(), asio::detached);
  asio::co_spawn(ioc, fire(), asio::detached);
  ioc.run();  // returns only because the hour-long wait lost the race
  EXPECT_TRUE(cut_off);
}

}  // namespace
}  // namespace quillbeck::policy
