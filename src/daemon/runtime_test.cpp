#include "daemon/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/one_thread.hpp"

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

// Parks forever on a timer of another context than the one it runs on.
boost::asio::awaitable<void> park_on(boost::asio::any_io_executor timer_ex,
                                     std::shared_ptr<int> alive) {
  boost::asio::steady_timer t(timer_ex, std::chrono::hours(24));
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

// Each worker runs a context of its own, the main one first; an io_context that is not a
// runtime's main one stands alone.
TEST(RuntimeTest, EveryWorkerRunsAContextOfItsOwn) {
  auto rt = Runtime::build(3);
  ASSERT_TRUE(rt.has_value());
  const boost::asio::any_io_executor main = (*rt)->context().get_executor();
  const auto all = worker_executors(main);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all.front() == main);
  std::set<std::thread::id> threads;
  for (const auto& ex : all) {
    std::promise<std::thread::id> ran;
    boost::asio::post(ex, [&ran] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(worker_executors(all[1]).size(), 1u);  // a worker's context is not the main one
  // Each worker's context is marked as run by its worker alone.
  for (const auto& ex : all) {
    EXPECT_EQ(core::one_thread_context(ex),
              &boost::asio::query(ex, boost::asio::execution::context));
  }

  boost::asio::io_context plain;
  const auto own = worker_executors(plain.get_executor());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own.front() == boost::asio::any_io_executor(plain.get_executor()));
  EXPECT_EQ(core::one_thread_context(plain.get_executor()), nullptr);
}

// Work left pending on one context that holds objects of another (a task of a worker waiting on
// a timer of the main context, and the reverse) is dropped safely when the runtime ends.
TEST(RuntimeTest, PendingWorkAcrossContextsEndsWithTheRuntime) {
  auto alive = std::make_shared<int>(0);
  {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    const auto all = worker_executors((*rt)->context().get_executor());
    ASSERT_EQ(all.size(), 2u);
    boost::asio::co_spawn(all[1], park_on(all[0], alive), boost::asio::detached);
    boost::asio::co_spawn(all[0], park_on(all[1], alive), boost::asio::detached);
    EXPECT_EQ((*rt)->block_on(answer()), 42);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace quillbeck::daemon::runtime
