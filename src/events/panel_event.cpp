/*
 * Renders panel events as JSON and broadcasts them from any number of senders to any number of
 * receivers. A sent event goes into a fixed ring in one shared channel under its mutex, and each
 * receiver copies events out at its own sequence number, starting with the first one sent after it
 * subscribed. Sending never waits for slow receivers: one that falls behind by more than the ring
 * holds is told how many events it missed and goes on with the oldest kept. Receivers that find
 * nothing can wait until the next send or until the last sender is gone, then look again.
 */
#include "events/panel_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quillbeck::events {

// ---- events ----------------------------------------------------------------------------------

namespace {

// Has one overload per event type and no fallback, so a new type added to the variant fails to
// compile until it gets a name here.
struct KindName {
  std::string_view operator()(const PanelEvent::Heartbeat&) const { return "heartbeat"; }
  std::string_view operator()(const PanelEvent::SpendObserved&) const { return "spend_observed"; }
  std::string_view operator()(const PanelEvent::KillSwitchChanged&) const {
    return "kill_switch_changed";
  }
  std::string_view operator()(const PanelEvent::ApprovalCreated&) const {
    return "approval_created";
  }
  std::string_view operator()(const PanelEvent::ApprovalResolved&) const {
    return "approval_resolved";
  }
  std::string_view operator()(const PanelEvent::ApprovalConsumed&) const {
    return "approval_consumed";
  }
  std::string_view operator()(const PanelEvent::AnomalyDetected&) const {
    return "anomaly_detected";
  }
};

struct Fields {
  nlohmann::ordered_json& j;
  void operator()(const PanelEvent::Heartbeat&) const {}
  void operator()(const PanelEvent::SpendObserved& e) const {
    j["agent_id"] = e.agent_id;
    j["cost_cents"] = e.cost_cents;
  }
  void operator()(const PanelEvent::KillSwitchChanged& e) const {
    j["on"] = e.on;
    j["reason"] = e.reason;
  }
  void operator()(const PanelEvent::ApprovalCreated& e) const { j["approval_id"] = e.approval_id; }
  void operator()(const PanelEvent::ApprovalResolved& e) const {
    j["approval_id"] = e.approval_id;
    j["decision"] = e.decision;
  }
  void operator()(const PanelEvent::ApprovalConsumed& e) const {
    j["approval_id"] = e.approval_id;
    j["remaining_cents"] = e.remaining_cents;
  }
  void operator()(const PanelEvent::AnomalyDetected& e) const {
    j["agent_id"] = e.agent_id;
    j["anomaly_kind"] = e.anomaly_kind;
    j["severity"] = e.severity;
  }
};

}  // namespace

std::string_view PanelEvent::kind() const noexcept { return std::visit(KindName{}, v_); }

nlohmann::ordered_json PanelEvent::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind();
  std::visit(Fields{j}, v_);
  return j;
}

std::string PanelEvent::to_json_text() const {
  // Invalid UTF-8 in a text field is replaced rather than thrown on: an event always renders.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The view points into the event, so it must not be used after e is destroyed or changed. Event
// types without an agent give nullopt, which event_visible() treats as visible to everyone.
std::optional<std::string_view> event_agent(const PanelEvent& e) noexcept {
  if (const auto* s = e.get_if<PanelEvent::SpendObserved>()) return std::string_view(s->agent_id);
  if (const auto* a = e.get_if<PanelEvent::AnomalyDetected>()) {
    return std::string_view(a->agent_id);
  }
  return std::nullopt;
}

// Agent events are hidden in doubt: with a scope given, an agent without a team is not shown, and
// an empty scope shows no agent at all. With scope {3}, an agent of team 3 is visible and one of
// team 4 is not, while an event without an agent passes every scope.
bool event_visible(const std::optional<std::vector<std::int64_t>>& team_scope,
                   const AgentTeamMap& assignments, std::optional<std::string_view> agent) {
  if (!agent) return true;
  if (!team_scope) return true;
  if (assignments.empty()) return false;
  auto it = assignments.find(*agent);
  if (it == assignments.end()) return false;
  return std::find(team_scope->begin(), team_scope->end(), it->second) != team_scope->end();
}

// ---- channel ---------------------------------------------------------------------------------

namespace detail {

// Wakes one receiver awaiting on an Asio executor. A buffered signal (capacity 1) means "look
// again"; completions are always posted to the receiver's executor, never run inside send().
struct PanelAsyncSignal {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  PanelAsyncSignal(const boost::asio::any_io_executor& ex) : executor(ex), channel(ex, 1) {}
  boost::asio::any_io_executor executor;
  Channel channel;
};

// Event number n lives in slot n % capacity until event n + capacity replaces it. Methods ending
// in _locked need mu_ held by the caller; the others take it themselves, and it is not recursive.
class PanelChannel {
 public:
  using Result_ = core::Result<PanelEvent, PanelRecvError>;

  PanelChannel() : slots_(PanelEventSender::kCapacity) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void remove_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) wake_all_locked();
  }

  // Counting the receiver and reading tail_ under one lock means that its first event is the next
  // one sent, with none lost in between.
  std::uint64_t add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return tail_;
  }
  void remove_receiver(PanelAsyncSignal* signal) {
    std::lock_guard lock(mu_);
    unregister_locked(signal);
    if (--receivers_ == 0) {
      // Nobody listens any more: keep nothing.
      for (auto& s : slots_) s = PanelEvent{};
    }
  }
  std::size_t receiver_count() {
    std::lock_guard lock(mu_);
    return receivers_;
  }

  void send(PanelEvent&& event) {
    std::lock_guard lock(mu_);
    if (receivers_ == 0) return;
    slots_[tail_ % slots_.size()] = std::move(event);
    ++tail_;
    wake_all_locked();
  }

  Result_ try_take(std::uint64_t& next) {
    std::lock_guard lock(mu_);
    return take_locked(next);
  }

  Result_ take_blocking(std::uint64_t& next) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto r = take_locked(next);
      if (r || r.error().kind != PanelRecvError::Kind::kEmpty) return r;
      ++blocking_waiters_;
      cv_.wait(lock);
      --blocking_waiters_;
    }
  }

  // Takes the next event, or registers signal to be woken by the next send or the close.
  Result_ take_or_register(std::uint64_t& next, PanelAsyncSignal* signal) {
    // Looking and registering happen under one lock; a send between the two would otherwise wake
    // nobody and leave the receiver asleep beside a waiting event.
    std::lock_guard lock(mu_);
    auto r = take_locked(next);
    if (!r && r.error().kind == PanelRecvError::Kind::kEmpty) {
      if (std::find(async_waiters_.begin(), async_waiters_.end(), signal) == async_waiters_.end()) {
        async_waiters_.push_back(signal);
      }
    }
    return r;
  }

  void unregister(PanelAsyncSignal* signal) {
    std::lock_guard lock(mu_);
    unregister_locked(signal);
  }

  // After a cancelled wait: forgets the signal and puts its channel back to "empty, may
  // buffer". Cancelling a waiting receive leaves this Boost's buffered channel refusing
  // try_send until the next receive starts, and a wake-up sent in that gap (after the next
  // registration, before the wait) would be dropped for good. Under mu_, so no send runs
  // between the two; whatever was sent before shows in the next take.
  void unregister_after_cancel(PanelAsyncSignal* signal) {
    std::lock_guard lock(mu_);
    unregister_locked(signal);
    signal->channel.reset();
  }

 private:
  Result_ take_locked(std::uint64_t& next) {
    const std::uint64_t cap = slots_.size();
    // With capacity 4, tail_ 10 and next 3, events 6 to 9 are kept, so missed is 3 and next
    // becomes 6; this call returns only the lag, the following one event 6. Exactly 4 behind is no
    // lag yet. The subtraction cannot wrap, as next never passes tail_.
    if (tail_ - next > cap) {
      const std::uint64_t oldest = tail_ - cap;
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return core::Err(PanelRecvError{PanelRecvError::Kind::kLagged, missed});
    }
    if (next < tail_) {
      PanelEvent copy = slots_[next % cap];
      ++next;
      return copy;
    }
    // Checked after the ring, so events sent before the last sender left are still delivered
    // before kClosed.
    if (senders_ == 0) return core::Err(PanelRecvError{PanelRecvError::Kind::kClosed});
    return core::Err(PanelRecvError{PanelRecvError::Kind::kEmpty});
  }

  // All waiters are woken, since each has its own position and takes the event for itself. Async
  // waiters are dropped from the list here and register again if they find nothing.
  void wake_all_locked() {
    if (blocking_waiters_ > 0) cv_.notify_all();
    for (PanelAsyncSignal* s : async_waiters_) {
      // Full means a wake-up is already pending; either way the receiver looks again.
      (void)s->channel.try_send(boost::system::error_code{});
    }
    async_waiters_.clear();  // keeps its capacity: nothing is allocated per send
  }

  void unregister_locked(PanelAsyncSignal* signal) {
    if (signal == nullptr) return;
    async_waiters_.erase(std::remove(async_waiters_.begin(), async_waiters_.end(), signal),
                         async_waiters_.end());
  }

  std::mutex mu_;  // guards every member below
  std::vector<PanelEvent> slots_;
  std::uint64_t tail_ = 0;  // sequence number the next sent event gets
  // Zero means closed for good, as a further sender comes only from copying a live one.
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::condition_variable cv_;
  std::size_t blocking_waiters_ = 0;
  // Not owned: each signal belongs to its receiver, which must unregister it before freeing it.
  std::vector<PanelAsyncSignal*> async_waiters_;
};

}  // namespace detail

// ---- receiver --------------------------------------------------------------------------------

PanelEventReceiver::PanelEventReceiver(std::shared_ptr<detail::PanelChannel> ch, std::uint64_t next)
    : ch_(std::move(ch)), next_(next) {}

PanelEventReceiver::PanelEventReceiver(PanelEventReceiver&& other) noexcept
    : ch_(std::move(other.ch_)), next_(other.next_), signal_(std::move(other.signal_)) {}

PanelEventReceiver& PanelEventReceiver::operator=(PanelEventReceiver&& other) noexcept {
  if (this != &other) {
    if (ch_) ch_->remove_receiver(signal_.get());
    ch_ = std::move(other.ch_);
    next_ = other.next_;
    signal_ = std::move(other.signal_);
  }
  return *this;
}

PanelEventReceiver::~PanelEventReceiver() {
  if (ch_) ch_->remove_receiver(signal_.get());
}

core::Result<PanelEvent, PanelRecvError> PanelEventReceiver::try_recv() {
  if (!ch_) return core::Err(PanelRecvError{PanelRecvError::Kind::kClosed});
  return ch_->try_take(next_);
}

core::Result<PanelEvent, PanelRecvError> PanelEventReceiver::recv_blocking() {
  if (!ch_) return core::Err(PanelRecvError{PanelRecvError::Kind::kClosed});
  return ch_->take_blocking(next_);
}

boost::asio::awaitable<core::Result<PanelEvent, PanelRecvError>> PanelEventReceiver::recv() {
  if (!ch_) co_return core::Err(PanelRecvError{PanelRecvError::Kind::kClosed});
  auto ex = co_await boost::asio::this_coro::executor;
  // The signal is kept between calls and rebuilt only when the coroutine runs on another executor,
  // since its channel is bound to the old one. The old signal is unregistered first, so no sender
  // touches it after it is freed.
  if (!signal_ || signal_->executor != ex) {
    if (signal_) ch_->unregister(signal_.get());
    signal_ = std::make_unique<detail::PanelAsyncSignal>(ex);
  }
  for (;;) {
    auto r = ch_->take_or_register(next_, signal_.get());
    if (r || r.error().kind != PanelRecvError::Kind::kEmpty) co_return r;
    boost::system::error_code ec;
    try {
      auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      auto [e] = co_await signal_->channel.async_receive(token);
      ec = e;
    } catch (const boost::system::system_error& e) {
      // The coroutine was cancelled before the wait could start.
      ec = e.code();
    }
    if (ec) {
      ch_->unregister_after_cancel(signal_.get());
      // next_ has not moved, so a later recv() goes on from the same event.
      co_return core::Err(PanelRecvError{PanelRecvError::Kind::kCancelled});
    }
  }
}

// ---- sender ----------------------------------------------------------------------------------

PanelEventSender::PanelEventSender() : ch_(std::make_shared<detail::PanelChannel>()) {
  ch_->add_sender();
}

PanelEventSender::PanelEventSender(const PanelEventSender& other) : ch_(other.ch_) {
  if (ch_) ch_->add_sender();
}

PanelEventSender::PanelEventSender(PanelEventSender&& other) noexcept : ch_(std::move(other.ch_)) {}

// Taking other by value covers copy, move and self-assignment: after the swap its destructor signs
// off from the old channel, closing it if this was the last sender.
PanelEventSender& PanelEventSender::operator=(PanelEventSender other) noexcept {
  std::swap(ch_, other.ch_);
  return *this;
}

PanelEventSender::~PanelEventSender() {
  if (ch_) ch_->remove_sender();
}

void PanelEventSender::send(PanelEvent event) const {
  if (ch_) ch_->send(std::move(event));
}

PanelEventReceiver PanelEventSender::subscribe() const {
  // A moved-from sender has no channel; its receiver reports the channel closed.
  if (!ch_) return PanelEventReceiver(nullptr, 0);
  // The channel counts the receiver here and not in the constructor; the receiver's destructor or
  // an assignment over it takes the count back.
  std::uint64_t next = ch_->add_receiver();
  return PanelEventReceiver(ch_, next);
}

std::size_t PanelEventSender::receiver_count() const { return ch_ ? ch_->receiver_count() : 0; }

}  // namespace quillbeck::events
