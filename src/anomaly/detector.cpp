/*
 * Judges a call's cost against the agent's stored baseline and limits how often alerts go out. The
 * setters fill agents_, check_event reads it, and should_alert works on cooldowns_ alone. Each map
 * has its own mutex and no method here takes both, so there is no lock order to keep. check_event
 * neither updates the baseline nor starts a cooldown; a caller wanting the limit must ask
 * should_alert separately.
 */
#include "anomaly/detector.hpp"

#include <fmt/format.h>

#include <limits>

namespace quillbeck::anomaly {

AnomalyCfg AnomalyCfg::from_parts(const config::AnomalyDetectorCfg& c) {
  AnomalyCfg out;
  out.ewma_alpha = c.ewma_alpha;
  out.sensitivity_k = c.sensitivity_k;
  out.min_observations = c.min_observations;
  // The largest number of seconds whose product with 1000 still fits in int64, 9223372036854775.
  // Longer cooldowns saturate instead of wrapping to a negative value, which would let repeats
  // through.
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  out.cooldown_ms = c.alert_cooldown_secs > kMaxSecs
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(c.alert_cooldown_secs) * 1000;
  out.enabled = c.enabled;
  return out;
}

// The warning level starts at twice the sensitivity: with k = 3, a z of 5.9 is info and 6.0 is a
// warning. kCritical is not produced here.
Severity severity_for(double z, double k) noexcept {
  return z >= 2 * k ? Severity::kWarning : Severity::kInfo;
}

// For a cost of 500, z of 4.23 and mean of 120.4 the text reads "call cost 500¢ is 4.2σ above
// agent's typical 120¢".
std::string event_message(std::int64_t cost, double z, double mean) {
  return fmt::format("call cost {}\u00a2 is {:.1f}\u03c3 above agent's typical {:.0f}\u00a2", cost,
                     z, mean);
}

std::optional<Detection> AnomalyDetector::check_event(std::string_view agent_id,
                                                      std::int64_t cost_cents) const {
  if (!cfg_.enabled) return std::nullopt;
  Baseline b;
  {
    std::shared_lock lock(agents_mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return std::nullopt;
    // The baseline is copied under the shared lock, so the test, the rounding and the message all
    // use one consistent set of figures while writers can proceed.
    b = it->second.event;
  }
  const double x = static_cast<double>(cost_cents);
  auto z = b.flag_high(x, cfg_.sensitivity_k, cfg_.min_observations);
  if (!z) return std::nullopt;
  Detection d;
  d.observed_cents = cost_cents;
  d.baseline_mean_cents = round_mean_cents(b.mean);
  d.z_score = *z;
  d.kind = AnomalyKind::kEventCost;
  d.severity = severity_for(*z, cfg_.sensitivity_k);
  d.message = event_message(cost_cents, *z, b.mean);
  return d;
}

// Checks and records in one step under the lock, so callers racing for the same agent and kind do
// not both pass within a cooldown. A refusal leaves the stored time alone and so does not prolong
// the wait: with 60000 ms, after an alert at 0, 59999 is refused and 60000 passes. A clock that
// moved back is refused as well, unless the cooldown is negative enough to allow it.
bool AnomalyDetector::should_alert(std::string_view agent_id, AnomalyKind kind,
                                   std::int64_t now_ms) {
  std::lock_guard lock(cooldowns_mu_);
  auto key = std::make_pair(std::string(agent_id), kind);
  auto it = cooldowns_.find(key);
  if (it != cooldowns_.end()) {
    std::int64_t since = 0;
    const bool overflow = __builtin_sub_overflow(now_ms, it->second, &since);
    // An overflowing difference is a huge step forward or back; its sign tells which.
    if (overflow ? now_ms < it->second : since < cfg_.cooldown_ms) return false;
    it->second = now_ms;
    return true;
  }
  cooldowns_.emplace(std::move(key), now_ms);
  return true;
}

// Returns a copy, since a reference would outlive the lock. An unknown agent and a weekday above 6
// both give a default Baseline, so callers cannot tell these from one never set.
Baseline AnomalyDetector::daily_baseline(std::string_view agent_id, unsigned weekday) const {
  if (weekday > 6) return {};
  std::shared_lock lock(agents_mu_);
  auto it = agents_.find(agent_id);
  return it == agents_.end() ? Baseline{} : it->second.daily[weekday];
}

Baseline AnomalyDetector::event_baseline(std::string_view agent_id) const {
  std::shared_lock lock(agents_mu_);
  auto it = agents_.find(agent_id);
  return it == agents_.end() ? Baseline{} : it->second.event;
}

// The caller must hold agents_mu_ exclusively, because this may insert, and must finish with the
// reference before unlocking.
AgentBaselines& AnomalyDetector::entry_locked(std::string_view agent_id) {
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) it = agents_.emplace(std::string(agent_id), AgentBaselines{}).first;
  return it->second;
}

void AnomalyDetector::set_daily_baseline(std::string_view agent_id, unsigned weekday, Baseline b) {
  // Tested before entry_locked, so a bad weekday neither indexes past the days nor creates an
  // entry for the agent.
  if (weekday > 6) return;
  std::unique_lock lock(agents_mu_);
  entry_locked(agent_id).daily[weekday] = b;
}

void AnomalyDetector::set_event_baseline(std::string_view agent_id, Baseline b) {
  std::unique_lock lock(agents_mu_);
  // Replaces only the event part; the agent's daily baselines stay as they are.
  entry_locked(agent_id).event = b;
}

}  // namespace quillbeck::anomaly
