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
