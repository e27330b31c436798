#pragma once
// The stored side of the anomaly detector: `anomaly_baselines` rows (write one, load all, seed a
// detector from them) and `anomaly_detections` rows.
//
// Each function runs one statement on a pooled connection and blocks, so coroutines call it
// through `co_await pool.run(...)`. Database errors are returned unchanged; nothing is logged
// except by `load_and_seed`. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/detection.hpp"
#include "anomaly/detector.hpp"
#include "anomaly/ewma.hpp"
#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::anomaly::baselines {

struct BaselineRow {
  std::string agent_id;
  std::string kind;    // as stored
  std::string bucket;  // as stored: "" for event_cost, "0".."6" for daily_spend
  Baseline baseline;   // a negative stored sample_count reads as 0
};

// Inserts or overwrites the (agent, kind, bucket) row with the baseline and `now` as updated_at.
[[nodiscard]] store::DbResult<void> upsert(const store::Pool& pool, std::string_view agent_id,
                                           AnomalyKind kind, std::string_view bucket,
                                           const Baseline& b, core::UtcTime now);

[[nodiscard]] store::DbResult<std::vector<BaselineRow>> load_all(const store::Pool& pool);

// A bucket text read as an unsigned decimal number: digits only, one leading '+' allowed.
std::optional<std::uint64_t> parse_bucket(std::string_view bucket) noexcept;

// Applies loaded rows in order: "event_cost" rows set the event baseline (bucket ignored),
// "daily_spend" rows with a readable bucket set that weekday (above 6 ignored), others skipped.
void seed(AnomalyDetector& detector, const std::vector<BaselineRow>& rows);

// load_all then seed; a failed load logs WARN "anomaly: failed to load baselines: {e}" and
// leaves the detector empty.
void load_and_seed(AnomalyDetector& detector, const store::Pool& pool);

// Writes one `anomaly_detections` row; absent request id and window start are stored as NULL.
[[nodiscard]] store::DbResult<void> insert_detection(
    const store::Pool& pool, std::string_view id, core::UtcTime ts, std::string_view agent_id,
    const Detection& d, const std::optional<std::string>& request_id,
    const std::optional<core::UtcTime>& window_start);

}  // namespace quillbeck::anomaly::baselines
