/*
 * Checks the panel events and their broadcast channel through the public interface: the JSON text,
 * the visibility rule, and what receivers get as senders come and go. Most channel tests send
 * spend events whose cents serve as a sequence number, so order and loss show up as plain
 * integers. Delivery is tried by polling on one thread, by blocking receives across threads, and
 * by coroutines awaiting on an io_context. Destroying the last sender handle is what closes a
 * channel, so several tests keep the sender in a unique_ptr and reset it at a chosen moment.
 */
#include "events/panel_event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quillbeck::events {
namespace {

using Kind = PanelRecvError::Kind;
using RecvResult = core::Result<PanelEvent, PanelRecvError>;

// co_spawn needs a default-constructible value, so the result travels in an optional.
boost::asio::awaitable<std::optional<RecvResult>> recv_once(PanelEventReceiver& rx) {
  // The receiver is held by reference, so it must outlive the coroutine; callers keep it in the
  // test body until the future is ready.
  auto r = co_await rx.recv();
  co_return std::optional<RecvResult>(std::move(r));
}

PanelEvent spend(std::string agent, std::int64_t cents) {
  return PanelEvent::SpendObserved{std::move(agent), cents};
}

// Gives -1 for another kind of event, which no expected value matches because the tests that
// compare cents send only 0 or more.
std::int64_t cents_of(const PanelEvent& e) {
  const auto* s = e.get_if<PanelEvent::SpendObserved>();
  return s ? s->cost_cents : -1;
}

TEST(PanelEventTest, JsonForm) {
  struct Case {
    PanelEvent event;
    std::string json;
  };
  // The texts are compared byte for byte, which pins key order and compactness as well as values.
  // In the raw strings a backslash followed by n is two characters, the escaped form of the
  // newline in the event. The smallest 64-bit value is written as a subtraction because
  // 9223372036854775808 does not fit a long long before the minus applies.
  const std::vector<Case> cases = {
      {PanelEvent::Heartbeat{}, R"({"kind":"heartbeat"})"},
      {PanelEvent::SpendObserved{"agent-1", 0},
       R"({"kind":"spend_observed","agent_id":"agent-1","cost_cents":0})"},
      {PanelEvent::SpendObserved{"a", -9223372036854775807LL - 1},
       R"({"kind":"spend_observed","agent_id":"a","cost_cents":-9223372036854775808})"},
      {PanelEvent::KillSwitchChanged{false, "agent:a1 \"done\"\n"},
       R"({"kind":"kill_switch_changed","on":false,"reason":"agent:a1 \"done\"\n"})"},
      {PanelEvent::KillSwitchChanged{true, ""},
       R"({"kind":"kill_switch_changed","on":true,"reason":""})"},
      {PanelEvent::ApprovalCreated{"qba_1"},
       R"({"kind":"approval_created","approval_id":"qba_1"})"},
      {PanelEvent::ApprovalResolved{"qba_1", "granted"},
       R"({"kind":"approval_resolved","approval_id":"qba_1","decision":"granted"})"},
      {PanelEvent::ApprovalConsumed{"qba_1", 250},
       R"({"kind":"approval_consumed","approval_id":"qba_1","remaining_cents":250})"},
      {PanelEvent::AnomalyDetected{"a1", "daily_spend", "critical"},
       R"({"kind":"anomaly_detected","agent_id":"a1","anomaly_kind":"daily_spend","severity":"critical"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.event.to_json_text(), c.json);
  }
  // A text that is not valid UTF-8 still renders instead of throwing.
  PanelEvent bad = PanelEvent::KillSwitchChanged{true, "bad \xff byte"};
  // The byte 0xff never occurs in valid UTF-8, and the JSON library's default dump throws on it,
  // so this fails if the rendering falls back to that strict mode.
  EXPECT_NO_THROW((void)bad.to_json_text());
}

TEST(PanelEventTest, EventAgentAndVisibility) {
  // The result is a view, so it is compared within the same expression; kept in a variable, it
  // would outlive the temporary event that holds the text.
  EXPECT_EQ(event_agent(spend("a1", 1)), "a1");
  EXPECT_EQ(event_agent(PanelEvent::AnomalyDetected{"a2", "event_cost", "info"}), "a2");
  EXPECT_EQ(event_agent(PanelEvent::ApprovalCreated{"qba_1"}), std::nullopt);
  // The reason mentions an agent, but free text does not count as naming one.
  EXPECT_EQ(event_agent(PanelEvent::KillSwitchChanged{true, "agent:a1 x"}), std::nullopt);

  const AgentTeamMap assignments = {{"a1", 1}, {"a2", 2}};
  using Scope = std::optional<std::vector<std::int64_t>>;
  struct Case {
    const char* name;
    Scope scope;
    AgentTeamMap assignments;
    std::optional<std::string_view> agent;
    bool want;
  };
  // With the assignments above, a1 is in team 1, which {3, 1} contains, while a2 is in team 2,
  // which {1} lacks. The administrator case has no assignments at all, so the unrestricted check
  // has to win over the one for empty assignments. The last case spells out its vector to get a
  // present but empty scope, which must hide the agent, unlike nullopt.
  const std::vector<Case> cases = {
      {"no agent, member", Scope{{1}}, {}, std::nullopt, true},
      {"admin, unassigned agent", std::nullopt, {}, "a9", true},
      {"no assignments", Scope{{1}}, {}, "a1", false},
      {"agent in one of the teams", Scope{{3, 1}}, assignments, "a1", true},
      {"agent in another team", Scope{{1}}, assignments, "a2", false},
      {"unassigned agent", Scope{{1, 2}}, assignments, "a9", false},
      {"member of no team", Scope{std::vector<std::int64_t>{}}, assignments, "a1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_visible(c.scope, c.assignments, c.agent), c.want);
  }
}

TEST(PanelEventSenderTest, EventsBeforeSubscribingAreNeverDelivered) {
  PanelEventSender tx;
  tx.send(spend("a", 1));  // nobody listens: dropped
  auto rx = tx.subscribe();
  // Comparing the whole error also checks that missed is 0: an event sent before subscribing is
  // not reported as a lag.
  EXPECT_EQ(rx.try_recv().error(), (PanelRecvError{Kind::kEmpty}));
  tx.send(spend("a", 2));
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(cents_of(*r), 2);
}

TEST(PanelEventSenderTest, EveryReceiverGetsEveryEventInOrder) {
  PanelEventSender tx;
  auto rx1 = tx.subscribe();
  auto rx2 = tx.subscribe();
  PanelEventSender clone = tx;  // every clone sends into the same channel
  tx.send(spend("a", 1));
  clone.send(spend("a", 2));
  tx.send(PanelEvent::ApprovalCreated{"qba_x"});
  // Read positions are separate, so draining rx1 first must leave all three events for rx2.
  for (auto* rx : {&rx1, &rx2}) {
    auto e1 = rx->try_recv();
    auto e2 = rx->try_recv();
    auto e3 = rx->try_recv();
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(cents_of(*e1), 1);
    EXPECT_EQ(cents_of(*e2), 2);
    EXPECT_EQ(e3->kind(), "approval_created");
    EXPECT_EQ(rx->try_recv().error().kind, Kind::kEmpty);
  }
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(PanelEventSenderTest, SlowReceiverLagsAloneAndResumesAtTheOldestHeldEvent) {
  PanelEventSender tx;
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  // That is 1027 events for 1024 slots, so events 0, 1 and 2 are overwritten before the slow
  // receiver reads.
  constexpr int kSent = PanelEventSender::kCapacity + 3;
  for (int i = 0; i < kSent; ++i) {
    tx.send(spend("a", i));
    auto r = fast.try_recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(cents_of(*r), i);
  }
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  // The lag report takes no event but moves the position to the oldest one held, so the next read
  // gives 3 and 1024 reads remain.
  EXPECT_EQ(lag.error(), (PanelRecvError{Kind::kLagged, 3}));
  for (int i = 3; i < kSent; ++i) {
    auto r = slow.try_recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(cents_of(*r), i);
  }
  EXPECT_EQ(slow.try_recv().error().kind, Kind::kEmpty);

  // Exactly the capacity behind is not a lag.
  auto edge = tx.subscribe();
  // This receiver starts after the 1027 events above, so these 1024 are all it has pending and
  // none of them has been overwritten.
  for (std::size_t i = 0; i < PanelEventSender::kCapacity; ++i) tx.send(spend("a", 7));
  auto first = edge.try_recv();
  ASSERT_TRUE(first);
}

TEST(PanelEventSenderTest, ClosedWhenEverySenderIsGoneAfterDraining) {
  auto tx = std::make_unique<PanelEventSender>();
  auto rx = tx->subscribe();
  auto clone = std::make_unique<PanelEventSender>(*tx);
  tx->send(spend("a", 1));
  tx.reset();
  EXPECT_TRUE(rx.try_recv());  // a clone still exists
  EXPECT_EQ(rx.try_recv().error().kind, Kind::kEmpty);
  clone->send(spend("a", 2));
  // The move hands over the sender's share in keeping the channel open, so destroying the emptied
  // clone must not close it.
  PanelEventSender moved = std::move(*clone);
  clone.reset();  // the moved-from handle does not count
  EXPECT_TRUE(rx.try_recv());
  EXPECT_EQ(rx.try_recv().error().kind, Kind::kEmpty);
  {
    // The end of this block destroys the only live sender, yet event 3 must still be delivered
    // before Closed is reported.
    PanelEventSender last = std::move(moved);
    last.send(spend("a", 3));
  }
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(cents_of(*r), 3);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::kClosed);
  // Closed repeats on later calls, and the blocking form returns at once instead of waiting for a
  // send that cannot come.
  EXPECT_EQ(rx.recv_blocking().error().kind, Kind::kClosed);
}

TEST(PanelEventSenderTest, ReceiverDropLowersTheCount) {
  PanelEventSender tx;
  {
    auto rx = tx.subscribe();
    // The subscription moves along with the handle: the count stays at 1, and destroying both
    // objects lowers it once, to 0.
    auto moved = std::move(rx);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.send(spend("a", 1));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, Kind::kEmpty);
}

TEST(PanelEventSenderTest, BlockingReceiveWakesOnSendAndOnClose) {
  auto tx = std::make_unique<PanelEventSender>();
  auto rx = tx->subscribe();
  // Until the future is ready only this task touches the receiver, which serves one task at a
  // time.
  auto got = std::async(std::launch::async, [&] {
    std::vector<std::int64_t> seen;
    for (;;) {
      auto r = rx.recv_blocking();
      // Any error ends the loop; with 50 events in a ring of 1024 a lag is impossible, so the
      // close is the only expected end.
      if (!r) return std::make_pair(seen, r.error().kind);
      seen.push_back(cents_of(*r));
    }
  });
  for (int i = 0; i < 50; ++i) tx->send(spend("a", i));
  // Has to come before get(), or the reader would block for good after event 49.
  tx.reset();
  auto [seen, end] = got.get();
  EXPECT_EQ(end, Kind::kClosed);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(PanelEventSenderTest, ConcurrentSendersAndReceivers) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  constexpr int kReceivers = 3;
  auto tx = std::make_unique<PanelEventSender>();
  std::vector<PanelEventReceiver> rxs;
  // Subscribing before any sender thread starts entitles each receiver to all 12000 events, far
  // more than the ring holds, so lags may occur.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx->subscribe());

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool ordered = true;
  };
  std::vector<std::future<Tally>> readers;
  for (auto& rx : rxs) {
    readers.push_back(std::async(std::launch::async, [&rx] {
      Tally t;
      std::map<std::string, std::int64_t> last;  // per sender: events arrive in send order
      for (;;) {
        auto r = rx.recv_blocking();
        if (!r) {
          if (r.error().kind == Kind::kClosed) return t;
          // A lag is not the end of the stream; its count is kept so that the total can be
          // balanced afterwards.
          t.missed += r.error().missed;
          continue;
        }
        const auto* s = r->get_if<PanelEvent::SpendObserved>();
        auto [it, fresh] = last.try_emplace(s->agent_id, s->cost_cents);
        if (!fresh) {
          // Only an increase is required, not a step of one, because a lag may leave a gap in a
          // sender's numbers.
          if (s->cost_cents <= it->second) t.ordered = false;
          it->second = s->cost_cents;
        }
        ++t.received;
      }
    }));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Copied on this thread before tx is reset, so the channel cannot close before a sender thread
    // has started.
    PanelEventSender mine = *tx;
    senders.emplace_back([mine = std::move(mine), s] {
      for (int i = 0; i < kPerSender; ++i) mine.send(spend("s" + std::to_string(s), i));
    });
  }
  tx.reset();
  for (auto& t : senders) t.join();  // the last sender handle goes with the last thread
  for (auto& f : readers) {
    Tally t = f.get();
    EXPECT_TRUE(t.ordered);
    // However the threads interleave, each event is either received or counted as missed, so the
    // sum is 4 * 3000 = 12000.
    EXPECT_EQ(t.received + t.missed, static_cast<std::uint64_t>(kSenders * kPerSender));
  }
}

TEST(PanelEventReceiverAsyncTest, AwaitsEventsFromOtherThreadsUntilClosed) {
  boost::asio::io_context io;
  auto tx = std::make_unique<PanelEventSender>();
  auto rx = tx->subscribe();
  tx->send(spend("a", 0));  // already there when the coroutine starts

  auto reader = [](PanelEventReceiver& rx) -> boost::asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> seen;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        // The -100 marks an end other than the close, which breaks the size check below.
        if (r.error().kind != Kind::kClosed) seen.push_back(-100);
        co_return seen;
      }
      seen.push_back(cents_of(*r));
    }
  };
  // Spawned before the runners start, so that run() finds work and does not return at once.
  auto done = boost::asio::co_spawn(io, reader(rx), boost::asio::use_future);
  std::vector<std::thread> runners;
  // With two threads in run(), the coroutine may resume on either one after each wait.
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 500; ++i) tx->send(spend("a", i));
    tx.reset();
  });
  sender.join();
  auto seen = done.get();
  for (auto& t : runners) t.join();
  // Event 0 plus the 500 from the thread; 501 fit in the ring, so no timing can cause a lag.
  ASSERT_EQ(seen.size(), 501u);
  for (int i = 0; i <= 500; ++i) ASSERT_EQ(seen[i], i);
}

TEST(PanelEventReceiverAsyncTest, CancellingTheWaitGivesCancelled) {
  boost::asio::io_context io;
  PanelEventSender tx;
  auto rx = tx.subscribe();
  boost::asio::cancellation_signal cancel;
  auto once = [](PanelEventReceiver& rx) -> boost::asio::awaitable<PanelRecvError::Kind> {
    auto r = co_await rx.recv();
    // An event is reported as kEmpty, a kind recv() itself does not give, so it cannot pass for a
    // cancellation.
    co_return r ? Kind::kEmpty : r.error().kind;
  };
  auto done = boost::asio::co_spawn(
      io, once(rx), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  io.poll();  // runs until the coroutine waits
  // A future that is not ready shows the coroutine is suspended in recv(), so the signal below
  // hits a real wait.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Terminal is the cancellation type a spawned coroutine lets through by default.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(done.get(), Kind::kCancelled);

  // The receiver keeps working afterwards.
  io.restart();
  tx.send(spend("a", 5));
  auto again = boost::asio::co_spawn(io, recv_once(rx), boost::asio::use_future);
  // Relies on the restart above: the earlier run ended for lack of work and left the context
  // stopped, so this one would return at once and get() would hang.
  io.run();
  auto r = *again.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(cents_of(*r), 5);
}

TEST(PanelEventReceiverAsyncTest, ReportsLagToTheAwaitingCoroutine) {
  boost::asio::io_context io;
  PanelEventSender tx;
  auto rx = tx.subscribe();
  // One event more than the ring holds, so exactly one is overwritten before the first receive.
  for (std::size_t i = 0; i < PanelEventSender::kCapacity + 1; ++i) tx.send(spend("a", 1));
  auto done = boost::asio::co_spawn(io, recv_once(rx), boost::asio::use_future);
  io.run();
  auto r = *done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (PanelRecvError{Kind::kLagged, 1}));
}

// A wait cut short by cancellation (the live feed drains events while a send is in progress
// and stops when the send completes) must not cost a later wait its wake-up, whatever the
// timing against a sender on another thread. Several readers at once, each timing its cut
// differently, make the unlucky interleaving likely within the test's few seconds.
TEST(PanelEventReceiverAsyncTest, CancelledWaitsNeverCostALaterWakeUp) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kReaders = 8;
  boost::asio::io_context io;
  auto tx = std::make_unique<PanelEventSender>();
  std::vector<PanelEventReceiver> receivers;
  for (int i = 0; i < kReaders; ++i) receivers.push_back(tx->subscribe());
  // Sized once here, because atomics can be neither copied nor moved.
  std::vector<std::atomic<long>> progress(kReaders);
  std::atomic<bool> stop{false};

  auto drain = [](PanelEventReceiver& rx) -> boost::asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      // Any error ends the drain: usually the cancellation when the timer fires, but also a lag or
      // the close.
      if (!r) co_return;
    }
  };
  // The coroutines reach the captures through this closure, so it has to stay alive while they
  // run.
  auto reader = [&](PanelEventReceiver& rx, int id) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    for (long i = id; !stop.load(); ++i) {
      // Cuts range from 0 to 49 microseconds, and each reader starts at its own id: reader 3 waits
      // 3, 4, up to 49, then 0 again.
      timer.expires_after(std::chrono::microseconds(i % 50));
      // The first side to finish cancels the other, so an expiring timer cuts short a pending
      // recv().
      co_await (timer.async_wait(boost::asio::use_awaitable) || drain(rx));
      // Nothing cuts this wait short, so if the cancelled one had swallowed the wake-up, the
      // reader would hang here and its progress would stop.
      auto r = co_await rx.recv();
      if (!r && r.error().kind == Kind::kClosed) co_return;
      progress[id].fetch_add(1);
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kReaders; ++i) {
    done.push_back(boost::asio::co_spawn(io, reader(receivers[i], i), boost::asio::use_future));
  }
  std::thread runner([&io] { io.run(); });
  std::thread sender([&] {
    while (!stop.load()) {
      tx->send(spend("a", 1));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // A reader that makes no progress for three checks in a row while the others do has lost its
  // wake-up (a machine too busy to run the context at all stalls every reader alike).
  std::vector<long> seen(kReaders, 0);
  std::vector<int> idle_ticks(kReaders, 0);
  int stalled = -1;
  // At most 30 checks 100 ms apart, about three seconds, ending early once a reader is found
  // stalled.
  for (int tick = 0; tick < 30 && stalled < 0; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<long> now(kReaders);
    long others_moved = 0;
    for (int i = 0; i < kReaders; ++i) {
      now[i] = progress[i].load();
      others_moved += now[i] != seen[i];
    }
    // A second pass, because others_moved must cover all readers before any one is judged.
    for (int i = 0; i < kReaders; ++i) {
      const bool moved = now[i] != seen[i];
      // Progress resets the count, a standstill counts only if some reader moved, and a tick where
      // nobody moved leaves it as it is.
      idle_ticks[i] = moved ? 0 : (others_moved > 0 ? idle_ticks[i] + 1 : idle_ticks[i]);
      if (idle_ticks[i] >= 3 && stalled < 0) stalled = i;
      seen[i] = now[i];
    }
  }
  // The order matters: the sender uses tx, so it is joined before the reset, and the reset closes
  // the channel, which releases readers waiting in recv().
  stop = true;
  sender.join();
  tx.reset();
  // A stalled reader may sleep through the close too; without the stop, run() would not return and
  // the join would hang.
  if (stalled >= 0) io.stop();
  runner.join();
  ASSERT_LT(stalled, 0) << "reader " << stalled << " stopped waking after " << seen[stalled]
                        << " rounds";
  // Reached only when nothing stalled; the future of a stalled reader would never become ready.
  for (auto& d : done) d.get();
}

}  // namespace
}  // namespace quillbeck::events
