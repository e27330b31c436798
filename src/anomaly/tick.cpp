/*
 * Turns stored spend rows into baselines and judges today's spend against them, in three stages
 * that share one report: fold yesterday, rebuild the per-call baselines, check today. Each stage
 * runs its blocking queries through the pool and touches the detector between them, from the
 * coroutine. The first error skips the remaining stages. Folding yesterday is incremental and so
 * must happen once per agent and day, whereas the per-call baselines are recomputed from scratch
 * and can be repeated freely.
 */
#include "anomaly/tick.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "anomaly/baselines.hpp"
#include "core/uuid.hpp"

namespace quillbeck::anomaly::tick {
namespace {

using boost::asio::awaitable;
using Totals = std::vector<std::pair<std::string, std::int64_t>>;
constexpr auto kDay = std::chrono::seconds(86'400);

// Expects a text column followed by an integer one. A failing step discards the rows already read,
// so callers get a complete list or an error.
store::DbResult<Totals> read_pairs(store::Statement& st) {
  Totals out;
  while (true) {
    auto row = st.step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) return out;
    out.emplace_back(st.text(0), st.int64(1));
  }
}

// Guards against a double fold in two ways: the memory set answers cheaply within one run, and the
// stored row's updated_at answers after a restart. An agent without successful rows yesterday is
// absent from the totals, so an idle day does not pull its baseline down.
awaitable<store::DbResult<void>> fold_yesterday(const TickDeps& deps, TickMemory& memory,
                                                core::UtcTime now, TickReport& report) {
  const auto& pool = deps.pool;
  const core::UtcTime today = day_start(now);
  const core::UtcTime yesterday = today - kDay;
  const std::string day_text = core::format_rfc3339(yesterday);
  const unsigned weekday = dow(yesterday);
  const std::string bucket = std::to_string(weekday);
  const double alpha = deps.detector->cfg().ewma_alpha;

  auto totals_op =
      pool.run([&pool, yesterday, today] { return agent_totals(pool, yesterday, today); });
  auto totals = co_await std::move(totals_op);
  if (!totals) co_return core::Err(std::move(totals).error());
  for (const auto& [agent, total] : *totals) {
    auto key = std::make_pair(agent, day_text);
    if (memory.folded.count(key) != 0) continue;
    // The lambda may hold references because the agent and bucket live in this coroutine's frame,
    // which stays suspended until the operation completes.
    auto stamp_op = pool.run([&pool, &agent = agent, &bucket] {
      return persisted_daily_updated_at(pool, agent, bucket);
    });
    auto stamp = co_await std::move(stamp_op);
    if (!stamp) co_return core::Err(std::move(stamp).error());
    // A stamp from today means yesterday was already folded. On Monday 2 March the bucket is 6
    // (Sunday); a row last written on Monday 23 February is older than today's midnight and gets
    // folded, one written earlier this Monday is skipped.
    if (*stamp && **stamp >= today) {
      memory.folded.insert(std::move(key));
      continue;
    }
    Baseline b = deps.detector->daily_baseline(agent, weekday);
    b.update(static_cast<double>(total), alpha);
    auto write_op = pool.run([&pool, &agent = agent, &bucket, b, now] {
      return baselines::upsert(pool, agent, AnomalyKind::kDailySpend, bucket, b, now);
    });
    auto written = co_await std::move(write_op);
    if (!written) co_return core::Err(std::move(written).error());
    deps.detector->set_daily_baseline(agent, weekday, b);
    memory.folded.insert(std::move(key));
    ++report.daily_baselines_folded;
  }
  co_return core::Ok{};
}

// Replaces baselines instead of updating them, so the overlapping 24-hour windows of successive
// ticks count no call twice. Agents without a costed call in the window keep the baseline they
// had.
awaitable<store::DbResult<void>> rebuild_event_baselines(const TickDeps& deps, core::UtcTime now,
                                                         TickReport& report) {
  const auto& pool = deps.pool;
  const double alpha = deps.detector->cfg().ewma_alpha;
  const core::UtcTime since = now - kDay;
  auto rebuilt_op =
      pool.run([&pool, since, alpha] { return event_baselines_since(pool, since, alpha); });
  auto rebuilt = co_await std::move(rebuilt_op);
  if (!rebuilt) co_return core::Err(std::move(rebuilt).error());
  for (const auto& [agent, b] : *rebuilt) {
    deps.detector->set_event_baseline(agent, b);
    auto write_op = pool.run([&pool, &agent = agent, b = b, now] {
      return baselines::upsert(pool, agent, AnomalyKind::kEventCost, "", b, now);
    });
    auto written = co_await std::move(write_op);
    if (!written) co_return core::Err(std::move(written).error());
    ++report.event_baselines_updated;
  }
  co_return core::Ok{};
}

// Compares the spend of the unfinished day with a mean of whole-day totals, so an outlier can be
// reported as soon as the running total is high enough, without waiting for midnight.
awaitable<store::DbResult<void>> check_today(const TickDeps& deps, core::UtcTime now,
                                             TickReport& report) {
  const auto& pool = deps.pool;
  const AnomalyCfg cfg = deps.detector->cfg();
  const core::UtcTime today = day_start(now);
  const unsigned weekday = dow(today);
  const std::int64_t now_ms = core::to_unix_millis(now);
  auto totals_op = pool.run([&pool, today, now] { return agent_totals(pool, today, now); });
  auto totals = co_await std::move(totals_op);
  if (!totals) co_return core::Err(std::move(totals).error());
  for (const auto& [agent, total] : *totals) {
    const Baseline b = deps.detector->daily_baseline(agent, weekday);
    auto z = b.flag_high(static_cast<double>(total), cfg.sensitivity_k, cfg.min_observations);
    if (!z) continue;
    // Asked only after the z test, because a yes records now_ms and starts the cooldown; asking
    // first would use it up on ordinary spend.
    if (!deps.detector->should_alert(agent, AnomalyKind::kDailySpend, now_ms)) continue;
    Detection d;
    d.observed_cents = total;
    d.baseline_mean_cents = round_mean_cents(b.mean);
    d.z_score = *z;
    d.kind = AnomalyKind::kDailySpend;
    // flag_high has already ensured z > k, so warning is the lowest grade here. With k = 3, a z of
    // 4.2 is a warning and 6.0 is critical.
    d.severity = *z >= 2 * cfg.sensitivity_k ? Severity::kCritical : Severity::kWarning;
    d.message = daily_message(total, *z, b.mean);
    const std::string id = core::new_uuid_v7().to_string();
    auto insert_op = pool.run([&pool, &id, now, &agent = agent, &d, today] {
      return baselines::insert_detection(pool, id, now, agent, d, std::nullopt, today);
    });
    auto inserted = co_await std::move(insert_op);
    // Leaving here means an unsaved detection raises neither alert nor live event. A null
    // dispatcher skips just the alert.
    if (!inserted) co_return core::Err(std::move(inserted).error());
    if (deps.dispatcher) fire(*deps.dispatcher, agent, d);
    deps.events.send(events::PanelEvent::AnomalyDetected{agent, std::string(as_str(d.kind)),
                                                         std::string(severity_word(d.severity))});
    ++report.detections;
  }
  co_return core::Ok{};
}

}  // namespace

core::UtcTime day_start(core::UtcTime t) { return core::utc_day_start(t); }

// floor, unlike a truncating cast, also picks the right day for times before 1970. ISO numbering
// runs from Monday 1 to Sunday 7, hence the minus one: 2026-03-01, a Sunday, gives 6.
unsigned dow(core::UtcTime t) {
  const std::chrono::weekday wd{std::chrono::floor<std::chrono::days>(t)};
  return wd.iso_encoding() - 1;
}

// When disabled, returns an all-zero report without touching the database. deps and memory are
// references held across suspensions, so the caller must keep both alive until the tick completes.
awaitable<store::DbResult<TickReport>> run_tick(const TickDeps& deps, TickMemory& memory,
                                                core::UtcTime now) {
  TickReport report;
  if (!deps.detector->cfg().enabled) co_return report;
  if (auto r = co_await fold_yesterday(deps, memory, now, report); !r) {
    co_return core::Err(std::move(r).error());
  }
  if (auto r = co_await rebuild_event_baselines(deps, now, report); !r) {
    co_return core::Err(std::move(r).error());
  }
  if (auto r = co_await check_today(deps, now, report); !r) {
    co_return core::Err(std::move(r).error());
  }
  co_return report;
}

// The actual cost wins over the estimate: rows with actual 40 and estimate 50, estimate 30 alone,
// and neither add up to 70. An agent whose rows all lack a cost still appears, with total 0. The
// half-open range keeps a row at midnight from counting in two days.
store::DbResult<Totals> agent_totals(const store::Pool& pool, core::UtcTime from,
                                     core::UtcTime to) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "SELECT agent_id,\n"
      "COALESCE(SUM(COALESCE(actual_cost_cents, estimated_cost_cents)), 0) AS total\n"
      "FROM spend_events\n"
      "WHERE ts >= ? AND ts < ? AND outcome = 'success'\n"
      "GROUP BY agent_id");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, core::format_rfc3339(from)).bind(2, core::format_rfc3339(to));
  return read_pairs(*st);
}

// Rows without any cost are left out here, since reading them as 0 would add false observations
// and drag the mean down. The order matters because later values weigh more in the moving mean.
store::DbResult<std::map<std::string, Baseline>> event_baselines_since(const store::Pool& pool,
                                                                       core::UtcTime since,
                                                                       double alpha) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "SELECT agent_id, COALESCE(actual_cost_cents, estimated_cost_cents) AS c\n"
      "FROM spend_events\n"
      "WHERE ts >= ? AND outcome = 'success' AND COALESCE(actual_cost_cents, "
      "estimated_cost_cents) IS NOT NULL\n"
      "ORDER BY ts ASC");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, core::format_rfc3339(since));
  std::map<std::string, Baseline> rebuilt;
  while (true) {
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) return rebuilt;
    // operator[] creates an empty baseline for an agent's first row, and update then takes that
    // cost as the mean.
    rebuilt[st->text(0)].update(static_cast<double>(st->int64(1)), alpha);
  }
}

store::DbResult<std::optional<core::UtcTime>> persisted_daily_updated_at(const store::Pool& pool,
                                                                         std::string_view agent_id,
                                                                         std::string_view bucket) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "SELECT updated_at FROM anomaly_baselines\n"
      "WHERE agent_id = ? AND kind = 'daily_spend' AND bucket = ?");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, agent_id).bind(2, bucket);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  if (!*row) return std::optional<core::UtcTime>();
  auto t = core::parse_rfc3339(st->text(0));
  // An unparsable stamp counts as no stamp, so the caller goes ahead and folds the day.
  if (!t) return std::optional<core::UtcTime>();
  return std::optional<core::UtcTime>(*t);
}

// The mean is printed with ties to even, while the detection's stored mean rounds halves away from
// zero; for 120.5 the text says 120 and the row 121.
std::string daily_message(std::int64_t total, double z, double mean) {
  return fmt::format(
      "agent spent {}\u00a2 today, {:.1f}\u03c3 above its typical {:.0f}\u00a2 for "
      "this weekday",
      total, z, mean);
}

// Stamps the alert with the current time, not the tick's now, so it can be slightly later than the
// detection row's.
void fire(alerts::AlertDispatcher& dispatcher, std::string_view agent_id, const Detection& d) {
  alerts::Alert alert;
  alert.ts = core::now_utc();
  alert.kind = alerts::AlertKind::kSpendAnomaly;
  alert.severity = d.severity;
  alert.payload = {{"agent_id", agent_id},
                   {"kind", as_str(d.kind)},
                   {"message", d.message},
                   {"observed_cents", d.observed_cents},
                   {"z_score", d.z_score}};
  dispatcher.spawn_dispatch(std::move(alert));
}

std::string_view severity_word(Severity s) noexcept { return core::enum_to_text(s); }

}  // namespace quillbeck::anomaly::tick
