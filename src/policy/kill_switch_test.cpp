#include "policy/kill_switch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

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

// Agent names come from outside: the entries of agents with nothing in flight and no switch set
// go, while those of held and stopped agents stay.
TEST(KillSwitchMap, KeepsOnlyHeldAndStoppedAgents) {
  KillSwitchMap map;
  auto held = map.token_for(agent("held"));
  (void)map.token_for(agent("stopped"));
  map.cancel(agent("stopped"), "x");
  for (int i = 0; i < 100'000; ++i) {
    auto in_flight = map.token_for(agent(("agent-" + std::to_string(i)).c_str()));
    EXPECT_FALSE(in_flight.is_cancelled());
  }
  EXPECT_LE(map.size(), 2048u);
  map.cancel(agent("held"), "late");
  EXPECT_TRUE(held.is_cancelled());  // still the entry's token: the request was reachable
  EXPECT_EQ(names(map.stopped_agents()), (std::vector<std::string>{"held", "stopped"}));
  EXPECT_TRUE(map.token_for(agent("stopped")).is_cancelled());

  // Released, a stopped agent's entry goes as soon as nobody holds it; its next token runs.
  map.release(agent("stopped"));
  EXPECT_TRUE(map.stopped_agents().size() == 1);
  EXPECT_FALSE(map.token_for(agent("stopped")).is_cancelled());
}

// Many threads taking and dropping tokens of many agents while switches are fired and released:
// a held token always stays the one a cancel reaches.
TEST(KillSwitchMap, ConcurrentTakersAndSwitches) {
  KillSwitchMap map;
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        const auto id = agent(("a" + std::to_string((i * 7 + t) % 3000)).c_str());
        auto token = map.token_for(id);
        if (i % 97 == 0 && !token.is_cancelled()) {
          map.cancel(id, "t");
          if (!token.is_cancelled()) wrong = true;
          map.release(id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(map.stopped_agents().empty());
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
