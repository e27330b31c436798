#pragma once
// PolicyEngine: the handle of the policy actor, the one task that owns the file caps, the
// key-budget caps, the spend counters and the global kill switch. Every other task and thread
// reaches that state only through the actor's mailbox (256 commands; a full mailbox makes
// senders wait), and each command is answered on its own one-shot reply. Commands are handled
// one at a time to completion, so evaluations, bookings and replacements never interleave.
// A caller running on the actor's own thread, on an io_context marked as run by one thread
// (core/one_thread.hpp), has its evaluation judged at once by the actor when the actor is idle
// with nothing sent before it still on its way: the order and the answer are those of the
// mailbox, without the round trip through it.
// Evaluations the actor finds queued back to back (up to 32 in a row) are judged at one clock
// reading, as if all were made at that instant.
//
// The handle is cheap to copy; every copy feeds the same actor. The actor ends when the last
// handle is gone, or when the stop token given to spawn() is cancelled (the daemon passes its
// shutdown token). A call the actor cannot take or does not answer fails with
// PolicyError "policy mailbox closed"; no caller is left waiting on an ended actor.
//
// The coroutine calls may run on any executor. The *_blocking calls are for plain threads (the
// file watchers) and need the actor's io_context to be running. Handles must be destroyed before
// that io_context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/decision.hpp"
#include "core/result.hpp"
#include "policy/evaluate.hpp"
#include "policy/types.hpp"

namespace quillbeck::policy {

inline constexpr std::size_t kPolicyMailboxCapacity = 256;

// The merged list the actor walks: file caps in file order, then key-budget caps in key order.
std::vector<Cap> merge_caps(const std::vector<Cap>& file_caps, const std::vector<Cap>& key_caps);

class PolicyEngine {
 public:
  template <class T>
  using Task = boost::asio::awaitable<core::Result<T, PolicyError>>;

  // Starts the actor on ex with the file caps and the global kill switch of `initial` and no
  // key-budget caps.
  [[nodiscard]] static PolicyEngine spawn(
      const boost::asio::any_io_executor& ex, PolicyState initial,
      std::optional<core::CancellationToken> stop = std::nullopt);

  // Judges the request (see evaluate.hpp); while the global kill switch is on, every request is
  // blocked by "kill_switch". The estimate is booked unless the answer is a block, also when the
  // caller stops waiting.
  Task<core::PolicyDecision> evaluate(SpendRequest request) const;
  // The same, but the wait for the answer ends when `cancel` fires first (the caller's client
  // left), with "policy mailbox closed"; the caller tells the two apart by its token. The
  // request is judged and booked all the same.
  Task<core::PolicyDecision> evaluate(SpendRequest request, core::CancellationToken cancel) const;
  // Replaces the file caps and sets the global kill switch to the state's value.
  Task<void> replace_state(PolicyState state) const;
  // Replaces the file caps only; the kill switch is left as it stands. The caps watcher reloads
  // through this, so that saving caps.toml never lifts an engaged emergency stop.
  Task<void> replace_file_caps(std::vector<Cap> caps) const;
  // Replaces the key-budget caps; the kill switch is left as it stands.
  Task<void> replace_budget_caps(std::vector<Cap> caps) const;
  // Sets the global kill switch and logs "kill_switch_global={on} reason={reason}".
  Task<void> kill_switch_global(bool on, std::string reason) const;
  // Every merged cap with the spend in its current window, and the kill switch.
  Task<SerializableSnapshot> snapshot() const;
  // A token cancelled once the global kill switch is on (at once when it already is); turning
  // the switch off makes later calls return a fresh one. Never waits on the actor.
  core::CancellationToken global_kill() const;

  // The same from a plain thread; blocks until the actor has answered.
  core::Result<void, PolicyError> replace_state_blocking(PolicyState state) const;
  core::Result<void, PolicyError> replace_file_caps_blocking(std::vector<Cap> caps) const;
  core::Result<void, PolicyError> replace_budget_caps_blocking(std::vector<Cap> caps) const;
  core::Result<core::PolicyDecision, PolicyError> evaluate_blocking(SpendRequest request) const;

  struct Shared;

 private:
  explicit PolicyEngine(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillbeck::policy
