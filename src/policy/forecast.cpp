/*
 * Spreads a cap's use evenly over its whole period to get a burn rate, then weighs how long the
 * remainder lasts against the time to the reset. The forecast starts as on_track with zeroed
 * figures and is filled in order, so an early return leaves the later fields at their defaults.
 * The JSON writer turns a missing estimate into null.
 */
#include "policy/forecast.hpp"

#include <cmath>

#include "core/saturating.hpp"
#include "policy/types.hpp"

namespace quillbeck::policy {

namespace {

// Rounded half away from zero, saturated to 64 bits; NaN becomes 0.
std::int64_t round_i64(double v) { return core::saturate_cast<std::int64_t>(std::round(v)); }

}  // namespace

CapForecast forecast_cap_calendar(std::string_view id, std::string_view period,
                                  std::int64_t limit_cents, std::int64_t used_cents,
                                  std::int64_t remaining_cents,
                                  std::optional<std::int64_t> secs_until_reset) {
  CapForecast f{.id = std::string(id),
                .period = std::string(period),
                .limit_cents = limit_cents,
                .used_cents = used_cents,
                .remaining_cents = remaining_cents,
                .status = "on_track"};
  auto secs = Period::parse(period);
  // Also guards the division below; such a cap stays on_track with no figures computed.
  if (limit_cents <= 0 || !secs) return f;
  f.pct_used = static_cast<double>(used_cents) / static_cast<double>(limit_cents);
  if (used_cents >= limit_cents) {
    f.status = "over";
    return f;
  }
  const double period_secs = static_cast<double>(*secs);
  // A zero period gets rate 0, which avoids dividing by zero and leaves the estimate unset.
  const double rate_per_sec = *secs == 0 ? 0.0 : static_cast<double>(used_cents) / period_secs;
  f.rate_cents_per_day = round_i64(rate_per_sec * 86400.0);
  // With 500 cents used and 500 left of a one-day cap the estimate is 86400 s, which equals the
  // period and counts as at_risk; a reset in 3600 s would make it on_track.
  if (remaining_cents > 0 && rate_per_sec > 0) {
    const std::int64_t eta = round_i64(static_cast<double>(remaining_cents) / rate_per_sec);
    f.eta_to_breach_secs = eta;
    const std::int64_t horizon =
        secs_until_reset ? *secs_until_reset : core::saturate_cast<std::int64_t>(*secs);
    f.status = eta <= horizon ? "at_risk" : "on_track";
  }
  return f;
}

void to_json(nlohmann::json& j, const CapForecast& f) {
  j = nlohmann::json::object();
  j["id"] = f.id;
  j["period"] = f.period;
  j["limit_cents"] = f.limit_cents;
  j["used_cents"] = f.used_cents;
  j["remaining_cents"] = f.remaining_cents;
  j["pct_used"] = std::isfinite(f.pct_used) ? nlohmann::json(f.pct_used) : nlohmann::json();
  j["rate_cents_per_day"] = f.rate_cents_per_day;
  j["eta_to_breach_secs"] =
      f.eta_to_breach_secs ? nlohmann::json(*f.eta_to_breach_secs) : nlohmann::json();
  j["status"] = f.status;
}

}  // namespace quillbeck::policy
