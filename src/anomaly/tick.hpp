#pragma once
// One anomaly tick: fold each agent's total of the previous UTC day into that weekday's baseline
// (once per agent and day, also across restarts), rebuild every agent's cost-per-call baseline
// from the last 24 hours, and judge each agent's spend so far today against today's weekday
// baseline. An outlier becomes an `anomaly_detections` row, a spend_anomaly alert and an
// "anomaly_detected" live event.
//
// The fold writes the baseline row first and changes the detector only once the write
// succeeded, so a failed write leaves both as they were and a later tick folds that day exactly
// once.
//
// A tick runs in one task that owns its TickMemory; it reaches the detector only through the
// detector's own short locks and the database only through the pool's blocking threads.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alerts/dispatcher.hpp"
#include "anomaly/detector.hpp"
#include "core/time.hpp"
#include "events/panel_event.hpp"
#include "store/pool.hpp"

namespace quillbeck::anomaly::tick {

struct TickMemory {
  // (agent id, RFC 3339 start of the folded day)
  std::set<std::pair<std::string, std::string>> folded;
};

struct TickReport {
  std::uint64_t event_baselines_updated = 0;
  std::uint64_t daily_baselines_folded = 0;
  std::uint64_t detections = 0;
  friend bool operator==(const TickReport&, const TickReport&) = default;
};

// What a tick works with; all handles shared with the rest of the daemon.
struct TickDeps {
  store::Pool pool;
  std::shared_ptr<AnomalyDetector> detector;
  std::shared_ptr<alerts::AlertDispatcher> dispatcher;
  events::PanelEventSender events;
};

// One tick at `now`; the first database error ends it (what was done before stays done).
boost::asio::awaitable<store::DbResult<TickReport>> run_tick(const TickDeps& deps,
                                                             TickMemory& memory, core::UtcTime now);

// 00:00:00 of t's UTC date.
core::UtcTime day_start(core::UtcTime t);
// The weekday of t's UTC date: Monday 0 .. Sunday 6.
unsigned dow(core::UtcTime t);

// (agent, total cents) of every agent with a successful spend row in [from, to); blocking.
[[nodiscard]] store::DbResult<std::vector<std::pair<std::string, std::int64_t>>> agent_totals(
    const store::Pool& pool, core::UtcTime from, core::UtcTime to);
// The per-request baseline of every agent with a successful, costed row since `since`: each
// agent's rows folded oldest first with `alpha`, as they are read (a busy day has millions of
// rows; only the baselines are held); blocking.
[[nodiscard]] store::DbResult<std::map<std::string, Baseline>> event_baselines_since(
    const store::Pool& pool, core::UtcTime since, double alpha);
// updated_at of the agent's daily_spend row for the bucket; none when absent or unreadable.
[[nodiscard]] store::DbResult<std::optional<core::UtcTime>> persisted_daily_updated_at(
    const store::Pool& pool, std::string_view agent_id, std::string_view bucket);

// "agent spent 900¢ today, 4.2σ above its typical 300¢ for this weekday"
std::string daily_message(std::int64_t total, double z, double mean);

// Raises the spend_anomaly alert of a detection without waiting for its delivery.
void fire(alerts::AlertDispatcher& dispatcher, std::string_view agent_id, const Detection& d);

// "info" / "warning" / "critical"
std::string_view severity_word(Severity s) noexcept;

}  // namespace quillbeck::anomaly::tick
