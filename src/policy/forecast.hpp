#pragma once
// The calendar forecast of one cap, computed from its snapshot row: how much of the limit is
// used, the burn rate with the current use spread over the whole period, and when the rest would
// run out at that rate. Pure; never fails.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::policy {

struct CapForecast {
  std::string id;
  std::string period;
  std::int64_t limit_cents = 0;
  std::int64_t used_cents = 0;
  std::int64_t remaining_cents = 0;
  double pct_used = 0;  // used / limit: 0.5 is half
  std::int64_t rate_cents_per_day = 0;
  std::optional<std::int64_t> eta_to_breach_secs{};
  std::string status;  // "on_track", "at_risk" or "over"
  friend bool operator==(const CapForecast&, const CapForecast&) = default;
};

CapForecast forecast_cap_calendar(std::string_view id, std::string_view period,
                                  std::int64_t limit_cents, std::int64_t used_cents,
                                  std::int64_t remaining_cents,
                                  std::optional<std::int64_t> secs_until_reset);

// JSON with the keys sorted; eta_to_breach_secs null when none.
void to_json(nlohmann::json& j, const CapForecast& f);

}  // namespace quillbeck::policy
