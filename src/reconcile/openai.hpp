#pragma once
// The OpenAI reconciler: compares the daemon's OpenAI spend of the last 24 hours (actual cost,
// else the estimate) with the total the provider's usage endpoint reports, and warns when they
// differ by the configured share of the provider's total or more.
//
// A pass that cannot reach the endpoint, gets an answer outside 2xx or cannot read the answer
// logs its warning and fails, so that the loop reports it as failed rather than completed.
#include <chrono>
#include <cstdint>
#include <string>

#include "reconcile/reconcile.hpp"

namespace quillbeck::reconcile {

// The sum of `total_cost_cents_estimate` over the buckets of a usage answer (`data`, absent:
// none; a bucket's estimate absent or null: adds nothing; `aggregation_timestamp` must be an
// integer or null; unknown members ignored, a member given twice refused). Error: the JSON
// reader's text. Sums saturate.
struct UsageTotals {
  std::int64_t total = 0;
  std::size_t buckets = 0;
};
[[nodiscard]] core::Result<UsageTotals, std::string> parse_usage(std::string_view body);

// Whether |daemon - upstream| reaches ceil(|upstream| * pct / 100).
bool drift_reached(std::int64_t daemon_total, std::int64_t upstream_total, std::uint32_t pct);

class OpenAIReconciler final : public Reconciler {
 public:
  // `usage_base`: the provider's usage base address; `api_key` is sent as a bearer token.
  OpenAIReconciler(std::string usage_base, std::string api_key, std::uint32_t drift_pct,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string_view name() const override { return "openai"; }
  boost::asio::awaitable<ReconcileResult> reconcile_window(
      const store::Pool& pool, core::UtcTime window_start) const override;

 private:
  std::string usage_url_;
  std::string api_key_;
  std::uint32_t drift_pct_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quillbeck::reconcile
