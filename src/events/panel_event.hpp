#pragma once
// Live events for the panel and the process-wide broadcast channel that carries them.
//
// Producers (proxy, approval flow, anomaly tick, panel routes) call PanelEventSender::send,
// which never waits and never fails; each connected panel browser holds a PanelEventReceiver.
// The channel is a ring of 1024 slots allocated up front; a receiver that falls more than 1024
// events behind loses the overwritten ones and is told how many on its next receive.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace quillbeck::events {

class PanelEvent {
 public:
  struct Heartbeat {
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct SpendObserved {
    std::string agent_id;
    std::int64_t cost_cents = 0;
    friend bool operator==(const SpendObserved&, const SpendObserved&) = default;
  };
  struct KillSwitchChanged {
    bool on = false;
    std::string reason;
    friend bool operator==(const KillSwitchChanged&, const KillSwitchChanged&) = default;
  };
  struct ApprovalCreated {
    std::string approval_id;
    friend bool operator==(const ApprovalCreated&, const ApprovalCreated&) = default;
  };
  struct ApprovalResolved {
    std::string approval_id;
    std::string decision;  // "granted", "denied", or "expired" (withdrawn: its request left)
    friend bool operator==(const ApprovalResolved&, const ApprovalResolved&) = default;
  };
  struct ApprovalConsumed {
    std::string approval_id;
    std::int64_t remaining_cents = 0;
    friend bool operator==(const ApprovalConsumed&, const ApprovalConsumed&) = default;
  };
  struct AnomalyDetected {
    std::string agent_id;
    std::string anomaly_kind;  // "daily_spend" or "event_cost"
    std::string severity;      // "info", "warning" or "critical"
    friend bool operator==(const AnomalyDetected&, const AnomalyDetected&) = default;
  };
  using Variant = std::variant<Heartbeat, SpendObserved, KillSwitchChanged, ApprovalCreated,
                               ApprovalResolved, ApprovalConsumed, AnomalyDetected>;

  PanelEvent() = default;  // a heartbeat
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, PanelEvent>)
  PanelEvent(T&& kind) : v_(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  // "heartbeat", "spend_observed", ...
  std::string_view kind() const noexcept;
  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // {"kind":"spend_observed","agent_id":"a1","cost_cents":12}: "kind" first, then the kind's
  // fields in declared order; compact.
  nlohmann::ordered_json to_json() const;
  std::string to_json_text() const;

  friend bool operator==(const PanelEvent&, const PanelEvent&) = default;

 private:
  Variant v_;
};

// The agent an event names (spend_observed and anomaly_detected), else nothing.
std::optional<std::string_view> event_agent(const PanelEvent& e) noexcept;

// Who may see an event on one panel connection. team_scope: nullopt for an unrestricted viewer
// (an administrator), else the viewer's team ids. assignments: agent id -> team id.
// Visible when the event names no agent or the viewer is unrestricted; hidden when there are
// no assignments; otherwise visible exactly when the agent's team is one of the viewer's.
using AgentTeamMap = std::map<std::string, std::int64_t, std::less<>>;
bool event_visible(const std::optional<std::vector<std::int64_t>>& team_scope,
                   const AgentTeamMap& assignments, std::optional<std::string_view> agent);

namespace detail {
class PanelChannel;
struct PanelAsyncSignal;
}  // namespace detail

struct PanelRecvError {
  enum class Kind {
    kLagged,    // missed events were overwritten; `missed` says how many
    kClosed,    // every sender is gone and every event was taken
    kEmpty,     // try_recv only: nothing to take yet
    kCancelled,  // recv() only: the awaiting operation was cancelled
  };
  Kind kind;
  std::uint64_t missed = 0;
  friend bool operator==(const PanelRecvError&, const PanelRecvError&) = default;
};

// One subscriber's read position. Move-only; used by one task at a time (not itself
// thread-safe), while senders on any thread keep sending.
class PanelEventReceiver {
 public:
  PanelEventReceiver(PanelEventReceiver&&) noexcept;
  PanelEventReceiver& operator=(PanelEventReceiver&&) noexcept;
  PanelEventReceiver(const PanelEventReceiver&) = delete;
  PanelEventReceiver& operator=(const PanelEventReceiver&) = delete;
  ~PanelEventReceiver();

  // The next event without waiting, or Lagged, Closed or Empty.
  [[nodiscard]] core::Result<PanelEvent, PanelRecvError> try_recv();
  // Blocks the calling thread until an event, a lag or the close. Never call it on an I/O thread.
  [[nodiscard]] core::Result<PanelEvent, PanelRecvError> recv_blocking();
  // Waits, on the awaiting coroutine's executor, for an event, a lag or the close. Cancelling
  // the awaiting operation (its cancellation slot) gives Cancelled.
  [[nodiscard]] boost::asio::awaitable<core::Result<PanelEvent, PanelRecvError>> recv();

 private:
  friend class PanelEventSender;
  PanelEventReceiver(std::shared_ptr<detail::PanelChannel> ch, std::uint64_t next);

  std::shared_ptr<detail::PanelChannel> ch_;
  std::uint64_t next_ = 0;  // sequence number of the next event to take
  std::unique_ptr<detail::PanelAsyncSignal> signal_;
};

// A cheap handle to the one broadcast channel. Copies send into the same channel; the channel
// closes for its receivers when the last sender handle is destroyed. Safe to use from any thread.
class PanelEventSender {
 public:
  static constexpr std::size_t kCapacity = 1024;

  PanelEventSender();  // a new channel, with no receiver yet
  PanelEventSender(const PanelEventSender& other);
  PanelEventSender(PanelEventSender&& other) noexcept;
  PanelEventSender& operator=(PanelEventSender other) noexcept;
  ~PanelEventSender();

  // Offers the event to every current receiver; dropped when there is none. Never blocks.
  void send(PanelEvent event) const;
  // A receiver of every event sent after this call, in send order.
  [[nodiscard]] PanelEventReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::PanelChannel> ch_;
};

}  // namespace quillbeck::events
