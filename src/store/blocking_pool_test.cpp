#include "store/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillbeck::store {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to completion on a single-threaded io_context, rethrowing its error. The
// io_context lives until the program ends: a pool thread that posted the last completion may
// still be waking the io_context after run() returned, so it must not be destroyed before the
// test's pool has joined its threads.
template <class F>
void run_coro(F make) {
  static asio::io_context io;
  io.restart();
  std::exception_ptr failure;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(BlockingPoolTest, RunsOffTheCallerThreadAndResumesOnIt) {
  BlockingPool pool(2);
  const auto io_thread = std::this_thread::get_id();
  std::thread::id worker_thread;
  std::thread::id resumed_on;
  run_coro([&]() -> asio::awaitable<void> {
    auto fn = [&] {
      worker_thread = std::this_thread::get_id();
      return 41 + 1;
    };
    int v = co_await pool.run(fn);
    resumed_on = std::this_thread::get_id();
    EXPECT_EQ(v, 42);
  });
  EXPECT_NE(worker_thread, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
}

TEST(BlockingPoolTest, VoidMoveOnlyAndExceptions) {
  BlockingPool pool(1);
  run_coro([&]() -> asio::awaitable<void> {
    bool ran = false;
    auto set = [&] { ran = true; };
    co_await pool.run(set);
    EXPECT_TRUE(ran);

    auto make = [] { return std::make_unique<int>(7); };
    std::unique_ptr<int> p = co_await pool.run(make);
    EXPECT_EQ(*p, 7);

    auto fail = []() -> int { throw std::runtime_error("boom"); };
    EXPECT_THROW(co_await pool.run(fail), std::runtime_error);

    auto fail_void = [] { throw std::logic_error("void boom"); };
    EXPECT_THROW(co_await pool.run(fail_void), std::logic_error);
  });
}

TEST(BlockingPoolTest, ManyCoroutinesFromSeveralIoThreads) {
  asio::io_context io;  // outlives the pool, whose threads post to it
  BlockingPool pool(4);
  std::atomic<int> sum{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto square = [i] { return i * i; };
          int v = co_await pool.run(square);
          sum += v;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  int expected = 0;
  for (int i = 0; i < kTasks; ++i) expected += i * i;
  EXPECT_EQ(sum.load(), expected);
}

TEST(BlockingPoolTest, JoinFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
    pool.join();
    EXPECT_EQ(done.load(), 50);
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(BlockingPoolTest, LastOwnerReleasedInsideATaskDoesNotDeadlock) {
  std::atomic<bool> destroyed{false};
  std::shared_ptr<BlockingPool> pool(new BlockingPool(2), [&](BlockingPool* p) {
    delete p;
    destroyed = true;
  });
  pool->post([keep = pool] {});  // the task's copy is the last one once we let go of ours
  pool.reset();
  while (!destroyed) std::this_thread::yield();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace quillbeck::store
