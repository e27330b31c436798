#pragma once
// Reconciliation: at a fixed interval, compare what the audit store believes requests cost with
// other sources and report or repair the differences.
//
// The reconcile loop runs its reconcilers one after another, each over the last 24 hours. Three
// exist: the Anthropic reconciler flags rows that never received an actual cost (a stream whose
// usage never came), the OpenAI reconciler compares the day's OpenAI spend with the provider's
// usage endpoint, and the Stripe reconciler writes the amounts of finalized invoices into the
// actual cost of the rows tagged with their lines. Only the last changes stored data; drift is
// reported in the log and the pass counters only.
//
// A reconciler is shared by reference with the loop's task; its members are safe to call from
// any thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "reconcile/payment_events.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::reconcile {

inline constexpr const char* kLoopTarget = "quillbeck_audit::reconcile";
inline constexpr const char* kAnthropicTarget = "quillbeck_audit::reconcile_anthropic";
inline constexpr const char* kOpenAiTarget = "quillbeck_audit::reconcile_openai";
inline constexpr const char* kStripeTarget = "quillbeck_audit::reconcile_stripe";

// The window every pass looks back over.
inline constexpr std::chrono::seconds kWindow{86'400};
// The Anthropic reconciler's grace at start-up.
inline constexpr std::chrono::seconds kAnthropicGrace{300};

struct ReconcileOutcome {
  std::uint64_t rows_updated = 0;  // rows whose actual cost was written
  std::uint64_t drift_alerts = 0;  // differences found and reported
  friend bool operator==(const ReconcileOutcome&, const ReconcileOutcome&) = default;
};

// A failed pass of one reconciler: a storage error's text, or what went wrong with a provider.
struct ReconcileError {
  std::string message;
  const std::string& to_string() const { return message; }
  static ReconcileError from(const store::DbError& e) { return {e.message}; }
};

using ReconcileResult = core::Result<ReconcileOutcome, ReconcileError>;

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // "anthropic", "openai" or "stripe".
  virtual std::string_view name() const = 0;
  // One pass over the rows stamped at or after `window_start`.
  virtual boost::asio::awaitable<ReconcileResult> reconcile_window(
      const store::Pool& pool, core::UtcTime window_start) const = 0;
};

using ReconcilerList = std::vector<std::shared_ptr<const Reconciler>>;

// Every `interval` (the first pass one interval after the start; at least 1 ms), runs each
// reconciler in list order over the last 24 hours and logs INFO "reconcile pass completed" or
// WARN "reconcile failed" per reconciler. Returns when `cancel` is cancelled, also in the middle
// of a reconciler's work, which is then dropped. `clock` must outlive the loop.
boost::asio::awaitable<void> reconcile_loop(
    ReconcilerList reconcilers, store::Pool pool, std::chrono::milliseconds interval,
    core::CancellationToken cancel, const core::Clock& clock = core::SystemClock::instance());

// Flags Anthropic rows with no actual cost whose time lies in the window and before now minus
// the grace: one WARN line per row; drift_alerts counts them. Writes nothing.
class AnthropicReconciler final : public Reconciler {
 public:
  explicit AnthropicReconciler(std::chrono::seconds grace,
                               const core::Clock& clock = core::SystemClock::instance())
      : grace_(grace), clock_(&clock) {}
  std::string_view name() const override { return "anthropic"; }
  boost::asio::awaitable<ReconcileResult> reconcile_window(
      const store::Pool& pool, core::UtcTime window_start) const override;

 private:
  std::chrono::seconds grace_;
  const core::Clock* clock_;
};

// Applies finalized invoices waiting in the payment-event channel: each line's amount becomes
// the actual cost of the rows whose tag "stripe_invoice_line_id" is the line's id. When several
// rows carry one line, the line is billed once: its amount is split over them (earliest rows
// first take the odd cents), so their actual costs add up to the amount. Each invoice is applied
// in one transaction; one that fails is put back at the head of the channel for the next pass
// and the pass fails with the storage error.
class StripeReconciler final : public Reconciler {
 public:
  explicit StripeReconciler(PaymentEventReceiver receiver);
  std::string_view name() const override { return "stripe"; }
  boost::asio::awaitable<ReconcileResult> reconcile_window(
      const store::Pool& pool, core::UtcTime window_start) const override;

  struct Drain;  // the receiving end and its lock, shared with the drain running on the pool

 private:
  std::shared_ptr<Drain> drain_;
};

// The amounts each of `rows` matching rows gets when a line of `amount` is split over them:
// equal shares, the remainder going a cent at a time to the first rows. Sums to `amount`.
std::vector<std::int64_t> split_amount(std::int64_t amount, std::size_t rows);

}  // namespace quillbeck::reconcile
