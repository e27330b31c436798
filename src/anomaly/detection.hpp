#pragma once
// What the anomaly detector reports: which baseline flagged a figure and the outlier itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "alerts/alert.hpp"

namespace quillbeck::anomaly {

using alerts::Severity;

enum class AnomalyKind {
  kEventCost,   // the cost of one call
  kDailySpend,  // an agent's total for one UTC day
};

// "event_cost" / "daily_spend": the stored form, also shown in payloads and live events.
std::string_view as_str(AnomalyKind kind) noexcept;
// "info" / "warning" / "critical".
std::string_view severity_str(Severity severity) noexcept;

struct Detection {
  std::string message;  // a human-readable sentence
  std::int64_t observed_cents = 0;
  std::int64_t baseline_mean_cents = 0;  // the mean rounded half away from zero, saturated
  double z_score = 0;
  AnomalyKind kind = AnomalyKind::kEventCost;
  Severity severity = Severity::kInfo;
};

// A mean in cents rounded to the nearest integer, halves away from zero, saturated to the
// signed 64-bit range; not-a-number gives 0.
std::int64_t round_mean_cents(double mean) noexcept;

}  // namespace quillbeck::anomaly
