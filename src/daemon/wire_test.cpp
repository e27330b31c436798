#include "daemon/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/test_log_capture.hpp"

#include "daemon/runtime.hpp"

namespace quillbeck::daemon::wire {
namespace {

// run_until serves until its token is cancelled, and only then logs the start of the drain and
// returns success; a token cancelled before the start ends it at once.
TEST(WireTest, RunUntilServesUntilTheTokenIsCancelled) {
  core::testing::LogCapture logs({"quillbeck_daemon::wire"});
  auto rt = runtime::Runtime::build(1);
  ASSERT_TRUE(rt.has_value());
  auto& ctx = (*rt)->context();
  core::ShutdownToken token;
  std::promise<RunResult> done;
  auto finished = done.get_future();
  auto task = run_until("/nonexistent", token, std::nullopt, false);
  boost::asio::co_spawn(ctx, std::move(task), [&done](std::exception_ptr e, RunResult r) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(r));
    }
  });
  // One worker runs handlers in order: once this one runs, run_until has started and is waiting.
  std::promise<bool> probe;
  boost::asio::post(ctx, [&] {
    probe.set_value(finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  });
  EXPECT_FALSE(probe.get_future().get()) << "returned before the token was cancelled";
  EXPECT_EQ(logs.sink().count(spdlog::level::info, "shutdown initiated"), 0u);

  token.cancel();
  const RunResult result = finished.get();
  EXPECT_TRUE(result.has_value());
  const auto lines = logs.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "shutdown initiated; draining");

  // Already cancelled: it returns without waiting.
  auto rt2 = runtime::Runtime::build(1);
  ASSERT_TRUE(rt2.has_value());
  core::ShutdownToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE((*rt2)->block_on(run_until("/nonexistent", cancelled, std::nullopt, false)));
}

}  // namespace
}  // namespace quillbeck::daemon::wire
