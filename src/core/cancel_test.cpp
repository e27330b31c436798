#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace quillbeck::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs ctx on n threads until it runs out of work.
void run_threads(asio::io_context& ctx, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
}

TEST(Cancel, FlagChildrenAndCopies) {
  CancellationToken parent;
  CancellationToken copy = parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken other = parent.child();
  EXPECT_FALSE(parent.is_cancelled());

  other.cancel();  // a child alone does not reach its parent or siblings
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  copy.cancel();
  copy.cancel();  // idempotent
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // made after the fact
  EXPECT_TRUE(copy == parent);
  EXPECT_FALSE(child == parent);
}

TEST(Cancel, ManyShortLivedChildrenDoNotAccumulate) {
  CancellationToken parent;
  for (int i = 0; i < 10000; ++i) {
    auto c = parent.child();
    (void)c;
  }
  auto last = parent.child();
  parent.cancel();
  EXPECT_TRUE(last.is_cancelled());
}

TEST(Cancel, BlockingWait) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  std::thread t([token] { token.cancel(); });
  token.wait();
  EXPECT_TRUE(token.wait_for(0ms));
  t.join();
}

TEST(Cancel, AwaitAlreadyCancelled) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        done = true;
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  ctx.run();
  EXPECT_TRUE(done);
}

TEST(Cancel, ManyWaitersOnSeveralThreadsAllWake) {
  asio::io_context ctx;
  CancellationToken token;
  constexpr int kWaiters = 200;
  std::atomic<int> parked{0};
  std::atomic<int> woken{0};
  std::promise<void> all_parked;
  for (int i = 0; i < kWaiters; ++i) {
    // Half wait on the token, half on a child of it.
    CancellationToken t = i % 2 == 0 ? token : token.child();
    asio::co_spawn(
        ctx,
        [&, t]() -> asio::awaitable<void> {
          if (parked.fetch_add(1) + 1 == kWaiters) all_parked.set_value();
          co_await t.cancelled();
          woken.fetch_add(1);
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
  }
  std::thread canceller([&] {
    all_parked.get_future().wait();
    token.cancel();  // from a thread that runs no io_context
  });
  run_threads(ctx, 4);
  canceller.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Cancel, RaceAgainstTimerBothWays) {
  asio::io_context ctx;
  CancellationToken never;      // the timer wins
  CancellationToken cancelled;  // the token wins over a timer far away
  std::promise<void> waiting;
  int timer_won = 0, token_won = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 50; ++i) {
          asio::steady_timer t(ex, 0ms);
          auto wait = never.cancelled();
          auto tick = t.async_wait(asio::use_awaitable);
          auto r = co_await (std::move(wait) || std::move(tick));
          if (r.index() == 1) ++timer_won;
        }
        asio::steady_timer far(ex, 1h);
        auto wait = cancelled.cancelled();
        auto tick = far.async_wait(asio::use_awaitable);
        waiting.set_value();
        auto r = co_await (std::move(wait) || std::move(tick));
        if (r.index() == 0) ++token_won;
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  std::thread canceller([&] {
    waiting.get_future().wait();
    cancelled.cancel();
  });
  run_threads(ctx, 3);
  canceller.join();
  EXPECT_EQ(timer_won, 50);
  EXPECT_EQ(token_won, 1);
  never.cancel();  // the abandoned waiters are gone: nothing left to wake
}

TEST(Cancel, ConcurrentCancelAndWaitStress) {
  // Cancel lands at every point of a waiter's life; every waiter finishes either way.
  constexpr int kRounds = 200;
  asio::io_context ctx;
  std::atomic<int> finished{0};
  std::vector<CancellationToken> tokens(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    asio::co_spawn(
        ctx,
        [&, t = tokens[i]]() -> asio::awaitable<void> {
          co_await t.cancelled();
          finished.fetch_add(1);
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
  }
  std::thread canceller([&] {
    for (auto& t : tokens) t.cancel();
  });
  run_threads(ctx, 4);
  canceller.join();
  EXPECT_EQ(finished.load(), kRounds);
}

TEST(Cancel, CancellingTheWaitItselfThrows) {
  asio::io_context ctx;
  CancellationToken token;
  asio::cancellation_signal signal;
  std::exception_ptr result;
  bool completed = false;
  asio::co_spawn(ctx, token.cancelled(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   completed = true;
                   result = e;
                 }));
  ctx.poll();  // parks the waiter
  EXPECT_FALSE(completed);
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(result);
  try {
    std::rethrow_exception(result);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(token.is_cancelled());
}

TEST(Cancel, ContextDestroyedWithParkedWaiter) {
  // The token is never cancelled; destroying the io_context must free the parked coroutine
  // (the sanitizer builds check that nothing leaks).
  CancellationToken token;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, token.cancelled(), asio::detached);
    ctx.poll();
  }
  token.cancel();  // after the context is gone: nothing to wake, nothing touched
  EXPECT_TRUE(token.is_cancelled());
}

TEST(Cancel, CallbacksRunOnceUnlessUnregistered) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  int on_parent = 0, on_child = 0, dropped = 0, moved = 0;
  auto a = parent.on_cancel([&] { ++on_parent; });
  auto b = child.on_cancel([&] { ++on_child; });
  {
    auto c = parent.on_cancel([&] { ++dropped; });
  }
  auto d = parent.on_cancel([&] { ++dropped; });
  d.reset();
  CancelRegistration e;
  e = parent.on_cancel([&] { ++moved; });
  CancelRegistration f(std::move(e));
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(on_parent, 1);
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(moved, 1);

  // Registering on a cancelled token calls at once; dropping after the call is harmless.
  int late = 0;
  auto g = parent.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  a.reset();
  f.reset();
}

TEST(Cancel, CallbackRegistrationRacesCancel) {
  // Each round: one thread registers and drops, the other cancels. The callback holds its
  // counter shared, as it must; it runs at most once, and exactly once when still registered.
  for (int round = 0; round < 200; ++round) {
    CancellationToken t;
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::thread canceller([t] { t.cancel(); });
    auto reg = t.on_cancel([calls] { calls->fetch_add(1); });
    canceller.join();
    EXPECT_EQ(calls->load(), 1);
    reg.reset();
    CancellationToken u;
    std::thread canceller2([u] { u.cancel(); });
    auto reg2 = u.on_cancel([calls] { calls->fetch_add(1); });
    reg2.reset();
    canceller2.join();
    EXPECT_LE(calls->load(), 2);
  }
}

TEST(Cancel, RegistrationsPastTheFirstFewAndTheirSlotsReused) {
  // More callbacks than a token keeps in place, some dropped and their slots taken again; the
  // callbacks are small, large (kept on the heap) and std::function.
  CancellationToken token;
  std::vector<int> calls(12, 0);
  std::vector<CancelRegistration> regs;
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 0) {
      regs.push_back(token.on_cancel([&calls, i] { ++calls[i]; }));
    } else if (i % 3 == 1) {
      std::array<char, 200> ballast{};
      regs.push_back(token.on_cancel([&calls, i, ballast] { calls[i] += 1 + ballast[0]; }));
    } else {
      regs.push_back(token.on_cancel(std::function<void()>([&calls, i] { ++calls[i]; })));
    }
  }
  for (int i = 0; i < 12; i += 2) regs[i].reset();
  for (int i = 0; i < 12; i += 4) regs[i] = token.on_cancel([&calls, i] { calls[i] += 10; });
  token.cancel();
  for (int i = 0; i < 12; ++i) {
    const int want = i % 4 == 0 ? 10 : i % 2 == 0 ? 0 : 1;
    EXPECT_EQ(calls[i], want) << i;
  }
}

TEST(Cancel, DroppingTheLastTokenReleasesCallbacks) {
  // Nothing can cancel a token whose copies are all gone: what its callbacks hold is released
  // then, and the registrations outliving it reset harmlessly.
  auto held = std::make_shared<int>(0);
  CancelRegistration on_parent, on_child;
  {
    CancellationToken parent;
    CancellationToken child = parent.child();
    on_parent = parent.on_cancel([held] {});
    on_child = child.on_cancel([held] {});
    EXPECT_EQ(held.use_count(), 3);
    EXPECT_EQ(parent.use_count(), 1);  // neither the child nor a registration is a copy
  }
  EXPECT_EQ(held.use_count(), 1);
  on_parent.reset();
  on_child.reset();
}

TEST(Cancel, ACallbackMayDropTheTokenBeingCancelled) {
  auto owner = std::make_unique<CancellationToken>();
  CancellationToken child = owner->child();
  int calls = 0;
  auto reg = owner->on_cancel([&] {
    ++calls;
    owner.reset();
  });
  owner->cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(owner);
  EXPECT_TRUE(child.is_cancelled());
}

TEST(Cancel, AFreshTokenCopiedOnSeveralThreadsIsOneToken) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    std::vector<CancellationToken> copies(4);
    std::vector<std::thread> threads;
    for (auto& c : copies) threads.emplace_back([&token, &c] { c = token; });
    for (auto& t : threads) t.join();
    copies[round % 4].cancel();
    EXPECT_TRUE(token.is_cancelled());
    for (const auto& c : copies) EXPECT_TRUE(c == token);
    EXPECT_EQ(token.use_count(), 5);
  }
}

TEST(Cancel, ChildrenComeAndGoWhileTheParentIsCancelled) {
  // Children made, watched and dropped on two threads while a third cancels the parent: every
  // child still held learns of the cancel, and a child dropped meanwhile is not touched after.
  struct Kept {
    CancellationToken token;
    std::shared_ptr<std::atomic<int>> calls;
    CancelRegistration reg;
  };
  for (int round = 0; round < 100; ++round) {
    CancellationToken parent;
    std::vector<Kept> kept[2];
    std::vector<std::thread> threads;
    for (auto& mine : kept) {
      threads.emplace_back([&parent, &mine] {
        for (int i = 0; i < 20; ++i) {
          CancellationToken c = parent.child();
          auto calls = std::make_shared<std::atomic<int>>(0);
          auto reg = c.on_cancel([calls] { calls->fetch_add(1); });
          if (i % 2 == 1) mine.push_back({std::move(c), std::move(calls), std::move(reg)});
        }
      });
    }
    threads.emplace_back([&] { parent.cancel(); });
    for (auto& t : threads) t.join();
    for (const auto& mine : kept) {
      for (const auto& k : mine) {
        EXPECT_TRUE(k.token.is_cancelled());
        EXPECT_EQ(k.calls->load(), 1);
      }
    }
  }
}

}  // namespace
}  // namespace quillbeck::core
