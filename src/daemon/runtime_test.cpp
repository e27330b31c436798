#include "daemon/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace quillbeck::daemon::runtime {
namespace {

boost::asio::awaitable<int> answer() { co_return 42; }

boost::asio::awaitable<int> fail() {
  throw std::runtime_error("boom");
  co_return 0;
}

// Parks forever on a timer; only the runtime's end destroys it.
boost::asio::awaitable<void> park(std::shared_ptr<int> alive) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->block_on(answer()), 42);

  auto rt2 = Runtime::build(2);
  ASSERT_TRUE(rt2.has_value());
  EXPECT_THROW((*rt2)->block_on(fail()), std::runtime_error);
}

TEST(RuntimeTest, DetachedTasksEndWithTheRuntime) {
  auto alive = std::make_shared<int>(0);
  {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.has_value());
    boost::asio::co_spawn((*rt)->context(), park(alive), boost::asio::detached);
    EXPECT_EQ((*rt)->block_on(answer()), 42);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace quillbeck::daemon::runtime
