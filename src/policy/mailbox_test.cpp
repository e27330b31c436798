#include "policy/mailbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quillbeck::policy {
namespace {

namespace asio = boost::asio;

// A message carrying the reply channel of its caller, as the actors send them.
struct Msg {
  int n = 0;
  OneShot<int>::Sender reply;
};

TEST(Mailbox, DeliversInOrderAndBackPressuresWhenFull) {
  asio::io_context ioc;
  Mailbox<Msg> box(ioc.get_executor(), 2);
  int queued = 0;
  auto sender = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Msg m{i, {}};  // named: g++ 12 destroys a braced temporary in co_await twice
      bool ok = co_await box.send(std::move(m));
      EXPECT_TRUE(ok);
      ++queued;
    }
  };
  asio::co_spawn(ioc, sender(), asio::detached);
  ioc.poll();
  EXPECT_EQ(queued, 2);  // the third waits for room

  std::vector<int> got;
  EXPECT_TRUE(box.try_receive([&](Msg m) { got.push_back(m.n); }));
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(queued, 3);
  while (box.try_receive([&](Msg m) { got.push_back(m.n); })) {
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Mailbox, CloseFailsWaitingAndLaterSendersAndAbandonsQueuedReplies) {
  asio::io_context ioc;
  Mailbox<Msg> box(ioc.get_executor(), 1);
  std::vector<bool> sent;
  std::optional<std::optional<int>> first_reply;
  auto caller = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<int>::make(co_await asio::this_coro::executor);
    Msg m{1, std::move(tx)};
    sent.push_back(co_await box.send(std::move(m)));
    first_reply = co_await rx.receive();
  };
  auto blocked = [&]() -> asio::awaitable<void> {
    Msg m{2, {}};
    sent.push_back(co_await box.send(std::move(m)));  // waits: the mailbox is full
  };
  asio::co_spawn(ioc, caller(), asio::detached);
  asio::co_spawn(ioc, blocked(), asio::detached);
  ioc.poll();
  ASSERT_EQ(sent, (std::vector<bool>{true}));

  box.close();
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(sent, (std::vector<bool>{true, false}));
  ASSERT_TRUE(first_reply.has_value());
  EXPECT_FALSE(first_reply->has_value());  // the queued message was dropped unanswered

  bool late = true;
  auto later = [&]() -> asio::awaitable<void> {
    Msg m{3, {}};
    late = co_await box.send(std::move(m));
  };
  asio::co_spawn(ioc, later(), asio::detached);
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(late);
  EXPECT_TRUE(box.is_closed());
  EXPECT_FALSE(box.try_receive([](Msg) {}));
}

// idle() only while no message is on its way to the receiver: none handed to a receive() that
// has not resumed yet, none queued, none waiting for room; never once the mailbox is closed.
TEST(Mailbox, IdleOnlyWhileNoMessageIsOnItsWay) {
  using TrySend = Mailbox<Msg>::TrySend;
  asio::io_context ioc;
  Mailbox<Msg> box(ioc.get_executor(), 1);
  std::vector<int> got;
  bool take = true;  // the receiver stops after one message once this is false
  auto receiver = [&]() -> asio::awaitable<void> {
    while (auto m = co_await box.receive()) {
      got.push_back(m->n);
      if (!take) co_return;
    }
  };
  asio::co_spawn(ioc, receiver(), asio::detached);
  ioc.poll();
  EXPECT_TRUE(box.idle());  // the receiver waits, nothing sent

  Msg a{1, {}};
  ASSERT_EQ(box.try_send(a), TrySend::kQueued);  // handed straight to the waiting receive()
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(box.idle());
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(got, (std::vector<int>{1}));
  EXPECT_TRUE(box.idle());

  take = false;
  Msg b{2, {}};
  Msg c{3, {}};
  Msg d{4, {}};
  ASSERT_EQ(box.try_send(b), TrySend::kQueued);  // handed over
  ASSERT_EQ(box.try_send(c), TrySend::kQueued);  // queued behind it
  ASSERT_EQ(box.try_send(d), TrySend::kFull);    // refused: not on its way
  bool e_sent = false;
  auto sender = [&]() -> asio::awaitable<void> {
    Msg e{5, {}};
    e_sent = co_await box.send(std::move(e));  // waits for room
  };
  asio::co_spawn(ioc, sender(), asio::detached);
  ioc.restart();
  ioc.poll();  // the receiver takes b and ends; c stays queued, e waits for room
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(e_sent);
  EXPECT_FALSE(box.idle());
  EXPECT_TRUE(box.try_receive([&](Msg m) { got.push_back(m.n); }));  // c; e takes its place
  EXPECT_FALSE(box.idle());
  EXPECT_TRUE(box.try_receive([&](Msg m) { got.push_back(m.n); }));  // e
  EXPECT_TRUE(box.idle());
  EXPECT_FALSE(box.try_receive([&](Msg m) { got.push_back(m.n); }));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 5}));
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(e_sent);
  EXPECT_TRUE(box.idle());

  box.close();
  EXPECT_FALSE(box.idle());
}

TEST(OneShot, DeliversOnceOrReportsAnAbandonedSender) {
  asio::io_context ioc;
  std::optional<int> a, b;
  bool b_done = false;
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = OneShot<int>::make(ex);
    tx.send(7);
    tx.send(8);  // ignored
    a = co_await rx.receive();
    auto [tx2, rx2] = OneShot<int>::make(ex);
    { auto drop = std::move(tx2); }
    b = co_await rx2.receive();
    b_done = true;
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
  EXPECT_EQ(a, 7);
  EXPECT_TRUE(b_done);
  EXPECT_FALSE(b.has_value());
}

TEST(Mailbox, PlainThreadsSendAndWaitForRepliesWhileAnActorServes) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  Mailbox<Msg> box(ioc.get_executor(), 4);
  auto actor = [&]() -> asio::awaitable<void> {
    while (auto m = co_await box.receive()) m->reply.send(m->n * 2);
  };
  asio::co_spawn(ioc, actor(), asio::detached);
  std::thread io([&] { ioc.run(); });

  std::vector<std::thread> callers;
  std::vector<int> results(8, -1);
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      int sum = 0;
      for (int i = 0; i < 100; ++i) {
        auto [tx, rx] = OneShot<int>::make(ioc.get_executor());
        if (!box.send_blocking(Msg{i, std::move(tx)})) return;
        auto r = rx.receive_blocking();
        if (!r) return;
        sum += *r;
      }
      results[t] = sum;
    });
  }
  for (auto& c : callers) c.join();
  for (int r : results) EXPECT_EQ(r, 9900);

  box.close();  // ends the actor's receive loop
  EXPECT_FALSE(box.send_blocking(Msg{1, {}}));
  guard.reset();
  io.join();
}

}  // namespace
}  // namespace quillbeck::policy
