#pragma once
// AnomalyDetector: per-agent cost baselines with z-score checks and alert cooldowns.
//
// Two kinds of baseline per agent: the cost of one call, and the total spend of a UTC day kept
// per weekday (0 Monday .. 6 Sunday). The per-request path asks `check_event` and
// `should_alert`; the anomaly tick rebuilds and stores the baselines. No I/O here.
//
// Thread-safe: `agents_` is behind a reader-writer lock (checks share it), `cooldowns_` behind a
// mutex held for a whole test-and-set; no call takes both, none is held across I/O.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "anomaly/detection.hpp"
#include "anomaly/ewma.hpp"
#include "config/schema.hpp"

namespace quillbeck::anomaly {

struct AnomalyCfg {
  double ewma_alpha = 0.3;
  double sensitivity_k = 3.0;
  std::uint64_t min_observations = 20;
  std::int64_t cooldown_ms = 3'600'000;
  bool enabled = true;

  // From the `[anomaly]` settings; the cooldown seconds times 1000 (saturated).
  static AnomalyCfg from_parts(const config::AnomalyDetectorCfg& c);
};

struct AgentBaselines {
  Baseline event;
  std::array<Baseline, 7> daily{};  // index 0 Monday .. 6 Sunday
};

// "info" below 2k, "warning" from 2k on.
Severity severity_for(double z, double k) noexcept;

// "call cost 500¢ is 4.2σ above agent's typical 100¢"
std::string event_message(std::int64_t cost, double z, double mean);

class AnomalyDetector {
 public:
  explicit AnomalyDetector(AnomalyCfg cfg) : cfg_(cfg) {}

  AnomalyCfg cfg() const noexcept { return cfg_; }

  // An event-cost detection when the cost is an outlier for the agent; never changes anything.
  std::optional<Detection> check_event(std::string_view agent_id, std::int64_t cost_cents) const;

  // True (recording now_ms) when no alert of that kind was allowed for the agent within the
  // cooldown; false otherwise, changing nothing. A clock that went back counts as within.
  bool should_alert(std::string_view agent_id, AnomalyKind kind, std::int64_t now_ms);

  // The agent's weekday baseline; the default when unknown or weekday > 6.
  Baseline daily_baseline(std::string_view agent_id, unsigned weekday) const;
  // Replaces a weekday baseline (creating the agent); weekday > 6 does nothing.
  void set_daily_baseline(std::string_view agent_id, unsigned weekday, Baseline b);
  void set_event_baseline(std::string_view agent_id, Baseline b);
  // The agent's event-cost baseline, default when unknown (for the tick's tests and the panel).
  Baseline event_baseline(std::string_view agent_id) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using AgentMap = std::unordered_map<std::string, AgentBaselines, StringHash, std::equal_to<>>;

  AgentBaselines& entry_locked(std::string_view agent_id);

  AnomalyCfg cfg_;
  mutable std::shared_mutex agents_mu_;  // guards agents_
  AgentMap agents_;
  std::mutex cooldowns_mu_;  // guards cooldowns_
  std::map<std::pair<std::string, AnomalyKind>, std::int64_t, std::less<>> cooldowns_;
};

}  // namespace quillbeck::anomaly
