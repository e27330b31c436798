/*
 * Runs the watchers against real files in a test directory, with the engine on an io_context
 * served by its own thread. Tests edit a file, wait for the matching log line, and then ask the
 * engine or limiter for a decision to see which rules are in force. The log line is the signal
 * that a reload has finished, so the wait must come before the check. One test calls reload_caps
 * directly, after the engine's actor has ended.
 */
#include "policy/watchers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/test_files.hpp"
#include "core/test_log_capture.hpp"
#include "policy/caps_write.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace watchers_test {

namespace asio = boost::asio;
using core::testing::LogLine;

// Copies of the names in watchers.cpp, where they are local to the file. They must match, or the
// captures will not see the expected lines.
constexpr const char* kCapsTarget = "quillbeck_policy::caps_watcher";
constexpr const char* kLimitsTarget = "quillbeck_policy::ratelimits_watcher";

// A blocking cap over a one-hour rolling window with the default scope, so tests only vary the
// limit.
Cap cap(const char* id, std::int64_t limit) {
  return Cap{.id = *core::CapId::parse(id),
             .period_secs = 3600,
             .limit_cents = limit,
             .action = core::Action::kBlock};
}

SpendRequest request(std::int64_t cents) {
  return SpendRequest{.agent_id = *core::AgentId::parse("bot"),
                      .provider = "openai",
                      .model = "m",
                      .estimated_cents = cents};
}

// The work guard keeps run() from returning while no work is queued, so the engine's blocking
// calls, made from the test thread, find the io_context still being served.
class WatchersTest : public core::testing::FileDirTest {
 protected:
  WatchersTest() : FileDirTest("qb_policy_watch_"), guard_(asio::make_work_guard(ioc_)) {
    io_ = std::thread([this] { ioc_.run(); });
  }
  ~WatchersTest() override {
    // The order matters: the engine handle goes first, then the guard, so that run() can return
    // once its work is done. Joining before the guard is released would wait forever.
    engine_.reset();
    guard_.reset();
    io_.join();
  }
  // The returned reference is valid until the next spawn or the end of the test.
  PolicyEngine& spawn(PolicyState s, std::optional<core::CancellationToken> stop = {}) {
    engine_.emplace(PolicyEngine::spawn(ioc_.get_executor(), std::move(s), std::move(stop)));
    return *engine_;
  }
  // Waits instead of looking once, because the line is written from the watcher's thread.
  bool logged(core::testing::LogCapture& logs, spdlog::level::level_enum level,
              const std::string& part) {
    return logs.sink().wait_for([&](const LogLine& l) {
      return l.level == level && l.message.find(part) != std::string::npos;
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread io_;
  std::optional<PolicyEngine> engine_;
};

TEST_F(WatchersTest, CapsEditsReachTheEngineAndBadFilesKeepTheLastGood) {
  core::testing::LogCapture logs({kCapsTarget});
  const auto path = dir_ / "caps.toml";
  auto& engine = spawn({{}, false});
  ASSERT_TRUE(engine.replace_state_blocking({{}, false}));
  auto watcher = CapsWatcher::start(path, engine);
  ASSERT_TRUE(watcher) << watcher.error().to_string();

  // An engaged emergency stop survives the reload.
  ASSERT_TRUE(engine.replace_state_blocking({{}, true}));
  ASSERT_TRUE(caps_write::upsert_cap(path, cap("small", 10)));
  ASSERT_TRUE(logged(logs, spdlog::level::info, "caps reloaded from "));
  EXPECT_TRUE(logged(logs, spdlog::level::info, "count=1"));
  // One cent is well under the cap of 10, so a block here can only come from the global switch set
  // before the reload.
  EXPECT_TRUE(engine.evaluate_blocking(request(1))->is_block());
  // Turns the switch off, so that the block of 20 against the limit of 10 below comes from the
  // cap.
  ASSERT_TRUE(engine.replace_state_blocking({{cap("small", 10)}, false}));
  EXPECT_TRUE(engine.evaluate_blocking(request(20))->is_block());

  logs.sink().clear();
  // Both reads finish before the file is overwritten, giving the same cap table twice.
  write_file(path, read_file(path) + read_file(path));  // the same id twice
  ASSERT_TRUE(logged(logs, spdlog::level::warn,
                     "caps reload rejected, keeping last-good: duplicate cap id: small"));
  EXPECT_TRUE(engine.evaluate_blocking(request(20))->is_block());

  logs.sink().clear();
  std::filesystem::remove(path);  // no file: no caps
  ASSERT_TRUE(logged(logs, spdlog::level::info, "count=0"));
  // The 20 cents blocked a moment ago now pass, which shows that the old cap is gone.
  EXPECT_TRUE(engine.evaluate_blocking(request(20))->is_allow());

  logs.sink().clear();
  write_file(dir_ / "caps.toml.tmp", "garbage [");  // other files of the directory: no reload
  ASSERT_TRUE(caps_write::upsert_cap(dir_ / "other.toml", cap("x", 1)));
  ASSERT_TRUE(caps_write::upsert_cap(path, cap("big", 1000)));
  ASSERT_TRUE(logged(logs, spdlog::level::info, "count=1"));
  // The unrelated files were written first, so a reload caused by them would have added a line of
  // its own.
  EXPECT_EQ(logs.sink().lines().size(), 1u);
  EXPECT_TRUE(engine.evaluate_blocking(request(20))->is_allow());
  EXPECT_TRUE(engine.evaluate_blocking(request(2000))->is_block());
}

TEST_F(WatchersTest, CapsReloadAfterTheActorEndedWarns) {
  core::testing::LogCapture logs({kCapsTarget});
  core::CancellationToken stop;
  auto& engine = spawn({{}, false}, stop);
  stop.cancel();
  const auto path = dir_ / "caps.toml";
  // An empty file loads as zero caps, so the failure below must come from the engine and not from
  // the file.
  write_file(path, "");
  // The actor's end is seen once the stop has run on the io_context.
  while (engine.replace_state_blocking({{}, false})) std::this_thread::yield();
  EXPECT_FALSE(reload_caps(path, engine));
  EXPECT_EQ(logs.sink().count(spdlog::level::warn,
                              "caps reload: replace_state failed: policy mailbox closed"),
            1u);
}

TEST_F(WatchersTest, RateLimitEditsReachTheLimiter) {
  core::testing::LogCapture logs({kLimitsTarget});
  const auto path = dir_ / "ratelimits.toml";
  auto limiter = std::make_shared<RateLimiter>(std::vector<RateLimit>{});
  auto watcher = RateLimitsWatcher::start(path, limiter);
  ASSERT_TRUE(watcher) << watcher.error().to_string();
  const core::ScopeAxes axes{*core::AgentId::parse("a"), "openai", "m", {}, {}, {}};
  // One fixed instant serves all the checks, so requests do not age out of the 60 s window while
  // the test waits for logs.
  const MonoTime now = std::chrono::steady_clock::now();

  write_file(path, "[[ratelimit]]\nid = \"one\"\nwindow_secs = 60\nmax_requests = 1\n");
  ASSERT_TRUE(logged(logs, spdlog::level::info, "rate limits reloaded from "));
  EXPECT_TRUE(logged(logs, spdlog::level::info, "count=1"));
  // check gives a true result when the request is refused: with max_requests = 1 the first passes
  // and the second does not.
  EXPECT_FALSE(limiter->check(axes, 0, 0, now));
  EXPECT_TRUE(limiter->check(axes, 0, 0, now));

  logs.sink().clear();
  write_file(path, "[[ratelimit]]\nid = \"one\"\nwindow_secs = 0\nmax_requests = 1\n");
  ASSERT_TRUE(logged(logs, spdlog::level::warn,
                     "rate limits reload rejected, keeping last-good: ratelimit 'one': "
                     "window_secs must be > 0"));
  // Still refused, so the rejected file changed neither the rule nor its used-up count.
  EXPECT_TRUE(limiter->check(axes, 0, 0, now));

  logs.sink().clear();
  write_file(path,
             "[[ratelimit]]\nid = \"two\"\nwindow_secs = 60\nmax_requests = 5\n"
             "[[ratelimit]]\nid = \"three\"\nwindow_secs = 60\nmax_tokens = 5\n");
  ASSERT_TRUE(logged(logs, spdlog::level::info, "count=2"));
  // The new rules allow 5 requests, so the same call passes again.
  EXPECT_FALSE(limiter->check(axes, 0, 0, now));
}

}  // namespace watchers_test
}  // namespace quillbeck::policy
