#pragma once
// The read side of the audit store: the panel's fixed analytics statements over `spend_events`
// and `anomaly_detections`, each spend statement limited by a lower time bound and a TeamScope.
//
// Spend figures are sums of `actual_cost_cents` over rows whose outcome is "success" (absent
// costs add nothing; an empty group or total is 0); estimated costs are never summed. The time
// bound is bound as its stored RFC 3339 text and compared as text; there is no upper bound. Every
// outside value is a bound parameter; only a scope's team ids, integers written by this program,
// go into statement texts.
//
// AuditQuery is a cheap handle on the shared pool. Every method runs on the pool's blocking
// threads and resumes the awaiting coroutine on its own executor; safe to call from any thread.
// Storage errors (a failed statement, a value that does not decode into the record's type) are
// returned unchanged and nothing is logged. Statements of one method are not one transaction,
// so rows written meanwhile can make the counts of `outcome_stats` or the percentiles disagree
// slightly.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::audit::query {

// The teams whose rows a caller may see. Unrestricted (admins, or no signed-in user) sees every
// row, those without a team included; a restriction sees only rows whose `team_id` is listed,
// so an empty list sees nothing and rows without a team are never seen.
struct TeamScope {
  std::optional<std::vector<std::int64_t>> team_ids;

  static TeamScope unrestricted() { return {}; }
  static TeamScope teams(std::vector<std::int64_t> ids) { return TeamScope{std::move(ids)}; }

  bool is_unrestricted() const noexcept { return !team_ids.has_value(); }
  // Whether a row of `team_id` is visible.
  bool allows(std::optional<std::int64_t> team_id) const;
  // The condition appended to every scoped statement: "", " AND 0 = 1" or
  // " AND team_id IN (3,7)".
  std::string and_clause() const;

  friend bool operator==(const TeamScope&, const TeamScope&) = default;
};

struct PerAgentRow {
  std::string agent_id;
  std::int64_t cost_cents = 0;
  friend bool operator==(const PerAgentRow&, const PerAgentRow&) = default;
};
struct PerAppRow {
  std::string app;  // "(anonymous)" for rows without an application
  std::int64_t cost_cents = 0;
  friend bool operator==(const PerAppRow&, const PerAppRow&) = default;
};
struct PerModelRow {
  std::string model;  // "(unknown)" for rows without a model
  std::int64_t cost_cents = 0;
  friend bool operator==(const PerModelRow&, const PerModelRow&) = default;
};
struct PerProviderRow {
  std::string provider;
  std::int64_t cost_cents = 0;
  friend bool operator==(const PerProviderRow&, const PerProviderRow&) = default;
};
struct PerKeyRow {
  std::string key_id;  // "(unattributed)" for rows without a string tag "key_id"
  std::int64_t cost_cents = 0;
  friend bool operator==(const PerKeyRow&, const PerKeyRow&) = default;
};
struct SeriesPoint {
  std::string bucket;  // the UTC hour, "2026-03-01T13:00:00Z"
  std::int64_t cost_cents = 0;
  friend bool operator==(const SeriesPoint&, const SeriesPoint&) = default;
};
struct OutcomeCount {
  std::string outcome;
  std::int64_t count = 0;
  friend bool operator==(const OutcomeCount&, const OutcomeCount&) = default;
};
struct OutcomeStats {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t blocked = 0;            // decision "blocked", whatever the outcome
  std::vector<OutcomeCount> failures;  // every other outcome, largest count first
  friend bool operator==(const OutcomeStats&, const OutcomeStats&) = default;
};
struct LatencyPercentiles {
  std::int64_t total_count = 0;
  std::optional<std::int64_t> total_p50_ms, total_p90_ms, total_p99_ms;
  std::int64_t ttft_count = 0;
  std::optional<std::int64_t> ttft_p50_ms, ttft_p90_ms, ttft_p99_ms;
  friend bool operator==(const LatencyPercentiles&, const LatencyPercentiles&) = default;
};
struct EventRow {
  std::string id;
  std::string ts;
  std::string agent_id;
  std::string provider;
  std::string decision;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::int64_t> actual_cost_cents;
  std::string outcome;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};
// Feeds only the CSV export; no JSON form.
struct ExportRow {
  std::string ts;
  std::string agent_id;
  std::string provider;
  std::optional<std::string> model;
  std::string decision;
  std::string outcome;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::int64_t> actual_cost_cents;
  friend bool operator==(const ExportRow&, const ExportRow&) = default;
};
struct DetectionRow {
  std::string id;
  std::string ts;
  std::string agent_id;
  std::string kind;
  std::string severity;
  std::int64_t observed_cents = 0;
  std::int64_t baseline_mean_cents = 0;
  double z_score = 0;
  std::string message;
  friend bool operator==(const DetectionRow&, const DetectionRow&) = default;
};

// The optional filters of `events_filtered`. The tag condition applies only when both the key
// and the value are given; the key is read as the JSON path "$." + key.
struct EventFilter {
  std::optional<std::string> agent;
  std::optional<std::string> app;
  std::optional<std::string> tag_key;
  std::optional<std::string> tag_value;
};

// JSON forms; keys are the field names, absent optionals are null. The generic json sorts keys;
// DetectionRow keeps its declared order and writes a non-finite z_score as null.
void to_json(nlohmann::json& j, const PerAgentRow& r);
void to_json(nlohmann::json& j, const PerAppRow& r);
void to_json(nlohmann::json& j, const PerModelRow& r);
void to_json(nlohmann::json& j, const PerProviderRow& r);
void to_json(nlohmann::json& j, const PerKeyRow& r);
void to_json(nlohmann::json& j, const SeriesPoint& r);
void to_json(nlohmann::json& j, const OutcomeCount& r);
void to_json(nlohmann::json& j, const OutcomeStats& r);
void to_json(nlohmann::json& j, const LatencyPercentiles& r);
void to_json(nlohmann::json& j, const EventRow& r);
void to_json(nlohmann::ordered_json& j, const DetectionRow& r);

// The 0-based position of a percentile among `count` ascending values: floor(fraction *
// (count - 1)), saturated to an integer (not-a-number gives 0) and clamped to 0..count-1.
// `count` is at least 1.
std::int64_t percentile_index(std::int64_t count, double fraction) noexcept;

class AuditQuery {
 public:
  template <class T>
  using Async = boost::asio::awaitable<store::DbResult<T>>;

  explicit AuditQuery(store::Pool pool) : pool_(std::move(pool)) {}

  // Limits are bound as given: a negative limit returns every matching row.
  Async<std::int64_t> period_total(core::UtcTime since, TeamScope scope) const;
  Async<std::vector<PerAgentRow>> per_agent(core::UtcTime since, std::int64_t limit,
                                            TeamScope scope) const;
  Async<std::vector<PerAppRow>> per_app(core::UtcTime since, std::int64_t limit,
                                        TeamScope scope) const;
  Async<std::vector<PerModelRow>> per_model(core::UtcTime since, std::int64_t limit,
                                            TeamScope scope) const;
  Async<std::vector<PerProviderRow>> per_provider(core::UtcTime since, std::int64_t limit,
                                                  TeamScope scope) const;
  Async<std::vector<PerKeyRow>> per_key(core::UtcTime since, std::int64_t limit,
                                        TeamScope scope) const;
  // Spend per UTC hour, oldest first; hours without a successful row are absent.
  Async<std::vector<SeriesPoint>> period_series(core::UtcTime since, TeamScope scope) const;
  Async<OutcomeStats> outcome_stats(core::UtcTime since, TeamScope scope) const;
  // Count, p50, p90 and p99 of `duration_ms` and of `ttft_ms` (rows where the column is set).
  Async<LatencyPercentiles> latency_percentiles(core::UtcTime since, TeamScope scope) const;
  // Every matching row, any outcome and decision, newest first.
  Async<std::vector<ExportRow>> export_rows(core::UtcTime since, std::int64_t limit,
                                            TeamScope scope) const;
  // Rows whose decision is not exactly "allowed", newest first.
  Async<std::vector<EventRow>> recent_non_allowed(core::UtcTime since, std::int64_t limit,
                                                  TeamScope scope) const;
  // A tag key that is not a valid JSON path fails with the storage error.
  Async<std::vector<EventRow>> events_filtered(core::UtcTime since, EventFilter filter,
                                               std::int64_t limit, TeamScope scope) const;
  // The newest anomaly detections; no time bound and no team scope.
  Async<std::vector<DetectionRow>> list_recent_detections(std::int64_t limit) const;

 private:
  store::Pool pool_;
};

}  // namespace quillbeck::audit::query
