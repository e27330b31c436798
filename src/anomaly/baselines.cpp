/*
 * Moves anomaly baselines between the database and a detector, and records detections. At load
 * time the rows pass from load_all through seed into the detector's setters, while upsert writes
 * single baselines back. Each database function takes its own connection from the pool and returns
 * at the first error. The functions keep no state between calls.
 */
#include "anomaly/baselines.hpp"

#include "core/log.hpp"

namespace quillbeck::anomaly::baselines {

store::DbResult<void> upsert(const store::Pool& pool, std::string_view agent_id, AnomalyKind kind,
                             std::string_view bucket, const Baseline& b, core::UtcTime now) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  // The conflict clause needs a unique index on exactly these three columns. A second write for
  // the same key replaces the figures instead of adding a row.
  auto st = (*conn)->cached(
      "INSERT INTO anomaly_baselines\n"
      "(agent_id, kind, bucket, ewma_mean, ewma_var, sample_count, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(agent_id, kind, bucket) DO UPDATE SET\n"
      "ewma_mean = excluded.ewma_mean,\n"
      "ewma_var = excluded.ewma_var,\n"
      "sample_count = excluded.sample_count,\n"
      "updated_at = excluded.updated_at");
  if (!st) return core::Err(std::move(st).error());
  // Bind positions count from 1, whereas the column reads in load_all count from 0; both follow
  // the column order in the SQL text.
  st->bind(1, agent_id)
      .bind(2, as_str(kind))
      .bind(3, bucket)
      .bind(4, b.mean)
      .bind(5, b.var)
      .bind(6, static_cast<std::int64_t>(b.count))
      .bind(7, core::format_rfc3339(now));
  return st->run();
}

store::DbResult<std::vector<BaselineRow>> load_all(const store::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->prepare(
      "SELECT agent_id, kind, bucket, ewma_mean, ewma_var, sample_count FROM anomaly_baselines");
  if (!st) return core::Err(std::move(st).error());
  std::vector<BaselineRow> out;
  while (true) {
    auto row = st->step();
    // A failure partway drops the rows read so far, so a caller gets the whole table or an error,
    // not a partial set.
    if (!row) return core::Err(std::move(row).error());
    if (!*row) break;
    const std::int64_t n = st->int64(5);
    // Casting a negative count directly would make it huge, -1 becoming 2^64-1, and the baseline
    // would seem to rest on countless samples; hence the 0.
    out.push_back(
        BaselineRow{st->text(0), st->text(1), st->text(2),
                    Baseline{st->real(3), st->real(4), n < 0 ? 0 : static_cast<std::uint64_t>(n)}});
  }
  return out;
}

// Refuses empty text, a lone "+", any non-digit and values beyond 64 bits. Leading zeros pass, so
// "+07" gives 7. The largest accepted value is 18446744073709551615; ending in 6 instead, the last
// addition overflows and gives nullopt.
std::optional<std::uint64_t> parse_bucket(std::string_view bucket) noexcept {
  if (!bucket.empty() && bucket.front() == '+') bucket.remove_prefix(1);
  if (bucket.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : bucket) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, c - '0', &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// The setters overwrite, so when two rows address the same baseline the later one wins.
void seed(AnomalyDetector& detector, const std::vector<BaselineRow>& rows) {
  for (const auto& r : rows) {
    if (r.kind == as_str(AnomalyKind::kEventCost)) {
      detector.set_event_baseline(r.agent_id, r.baseline);
    } else if (r.kind == as_str(AnomalyKind::kDailySpend)) {
      auto day = parse_bucket(r.bucket);
      // The range is checked on the 64-bit value before narrowing. With a 32-bit unsigned,
      // 4294967296 would otherwise become 0 and overwrite weekday 0.
      if (day && *day <= 6)
        detector.set_daily_baseline(r.agent_id, static_cast<unsigned>(*day), r.baseline);
    }
  }
}

// A failed load is not passed on to the caller. For an agent without an entry check_event reports
// nothing, so detection stays quiet until baselines are set.
void load_and_seed(AnomalyDetector& detector, const store::Pool& pool) {
  auto rows = load_all(pool);
  if (!rows) {
    core::logger("quillbeck_daemon::wire")
        ->warn("anomaly: failed to load baselines: {}", rows.error().message);
    return;
  }
  seed(detector, *rows);
}

// A plain insert with no conflict clause: a row that breaks a table constraint comes back as an
// error and leaves the existing row alone.
store::DbResult<void> insert_detection(const store::Pool& pool, std::string_view id,
                                       core::UtcTime ts, std::string_view agent_id,
                                       const Detection& d,
                                       const std::optional<std::string>& request_id,
                                       const std::optional<core::UtcTime>& window_start) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "INSERT INTO anomaly_detections\n"
      "(id, ts, agent_id, kind, severity, observed_cents, baseline_mean_cents,\n"
      "z_score, message, request_id, window_start)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, id)
      .bind(2, core::format_rfc3339(ts))
      .bind(3, agent_id)
      .bind(4, as_str(d.kind))
      .bind(5, severity_str(d.severity))
      .bind(6, d.observed_cents)
      .bind(7, d.baseline_mean_cents)
      .bind(8, d.z_score)
      .bind(9, d.message)
      .bind(10, request_id);
  // The time must be formatted before it is bound, so the absent case is handled separately here.
  if (window_start) {
    st->bind(11, core::format_rfc3339(*window_start));
  } else {
    st->bind_null(11);
  }
  return st->run();
}

}  // namespace quillbeck::anomaly::baselines
