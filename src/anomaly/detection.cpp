/*
 * Gives anomaly kinds and severities their text form and converts a mean to whole cents without
 * overflow.
 */
#include "anomaly/detection.hpp"

#include <cmath>
#include <limits>

namespace quillbeck::anomaly {

std::string_view as_str(AnomalyKind kind) noexcept {
  return kind == AnomalyKind::kEventCost ? "event_cost" : "daily_spend";
}

std::string_view severity_str(Severity severity) noexcept { return core::enum_to_text(severity); }

std::int64_t round_mean_cents(double mean) noexcept {
  if (std::isnan(mean)) return 0;
  const double r = std::round(mean);              // halves away from zero
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  // The largest int64 has no exact double and would round up to 2^63, so the test is >= against
  // 2^63 itself. -2^63 is exact and fits, hence the strict < below.
  if (r >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace quillbeck::anomaly
