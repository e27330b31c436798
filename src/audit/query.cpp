/*
 * Answers reporting questions about spend events and anomaly detections by running SQL against
 * SQLite. Each query formats the start time and the team scope into values a lambda owns, then
 * hands the lambda to the pool, where it takes a connection, prepares, binds and steps. Rows are
 * read through Decoder, so a value of an unexpected type fails the whole query instead of being
 * converted silently. The first failure at any step is returned as the result's error. The to_json
 * overloads turn the resulting records into JSON.
 */
#include "audit/query.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <utility>

namespace quillbeck::audit::query {
namespace {

// SUM skips NULL costs and is itself NULL when there is nothing to add, hence the COALESCE: costs
// 12, NULL and 30 give 42, and no rows give 0.
constexpr const char* kSpend = "COALESCE(SUM(actual_cost_cents), 0)";
// Times are compared as text, which follows time order only while stored times share the format
// that is bound to ?1. Placeholder ?1 is the start time in every query that has one, so further
// parameters start at ?2.
constexpr const char* kSuccessSince = "ts >= ?1 AND outcome = 'success'";
// The order is a contract with event_row, which reads these columns by index.
constexpr const char* kEventColumns =
    "id, ts, agent_id, provider, decision, estimated_cost_cents, actual_cost_cents, outcome";

// Reads columns of the current row strictly: a value of another storage class than the record
// field's (or NULL where the field is required) is a decode error. Keeps the first error.
class Decoder {
 public:
  // Keeps a reference, so the statement must outlive the decoder and still be on the row being
  // read.
  explicit Decoder(const store::Statement& st) : st_(st) {}

  // The type is checked before the value is read because SQLite converts on request: the text
  // 'abc' read as an integer would quietly become 0.
  std::int64_t int64(int col) {
    if (type(col) == SQLITE_INTEGER) return st_.int64(col);
    fail(col, "an integer");
    return 0;
  }
  std::optional<std::int64_t> opt_int64(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    return int64(col);
  }
  // Integers are accepted as well, since a whole number may be stored in that class and converts
  // to a double.
  double real(int col) {
    const int t = type(col);
    if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return st_.real(col);
    fail(col, "a number");
    return 0;
  }
  std::string text(int col) {
    if (type(col) == SQLITE_TEXT) return st_.text(col);
    fail(col, "a text");
    return {};
  }
  std::optional<std::string> opt_text(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  // A text key that may be NULL, replaced by `absent` when it is.
  std::string text_or(int col, const char* absent) {
    if (type(col) == SQLITE_NULL) return absent;
    return text(col);
  }

  // Meant to be called once, after all columns are read. Moving out of an optional leaves it
  // engaged, so a second call would report an emptied error.
  std::optional<store::DbError> take_error() { return std::move(err_); }

 private:
  int type(int col) const { return sqlite3_column_type(st_.native(), col); }
  void fail(int col, const char* want) {
    // Reading goes on after a failure with placeholder values, so later columns may fail too. The
    // first failure is the one reported.
    if (err_) return;
    // SQLite can return a null name when it runs out of memory.
    const char* name = sqlite3_column_name(st_.native(), col);
    err_ =
        store::DbError{store::DbErrorKind::kParse, 0,
                       fmt::format("column {}: stored value is not {}", name ? name : "?", want)};
  }

  const store::Statement& st_;
  std::optional<store::DbError> err_;
};

// Prepares `sql` on a fresh statement (scoped statements differ per scope, so they are not kept
// in the connection's statement cache).
store::DbResult<store::Statement> prepare(store::PooledConnection& conn, const std::string& sql) {
  return conn->prepare(sql);
}

// Steps through every row of `st`, turning each into a T with `make(decoder)`.
template <class T, class Make>
store::DbResult<std::vector<T>> collect(store::Statement& st, Make make) {
  // All or nothing: an error on a later row drops the rows gathered so far. A query without rows
  // gives an empty vector, not an error.
  std::vector<T> out;
  while (true) {
    auto row = st.step();
    if (!row) return core::Err(std::move(row).error());
    // step() yields true while there is a row to read and false once the statement is finished.
    if (!*row) return out;
    Decoder d(st);
    // The record is built completely before the error check, so it may hold placeholders; it is
    // appended only when the decoder kept no error.
    T value = make(d);
    if (auto e = d.take_error()) return core::Err(std::move(*e));
    out.push_back(std::move(value));
  }
}

// The first column of the one row `st` yields, as an integer.
store::DbResult<std::int64_t> single_int(store::Statement& st) {
  auto row = st.step();
  if (!row) return core::Err(std::move(row).error());
  // An aggregate query without GROUP BY yields one row even over an empty table, so this is just a
  // fallback for statements that yield none.
  if (!*row) return std::int64_t{0};
  Decoder d(st);
  const std::int64_t v = d.int64(0);
  if (auto e = d.take_error()) return core::Err(std::move(*e));
  return v;
}

struct Group {
  std::string key;
  std::int64_t cost = 0;
};

// `key_expr` and `clause` become part of the SQL text, so they must come from code and never from
// request input; the start time and limit are bound. SQLite puts all NULL keys into one group,
// which is then named `absent`. A negative limit means no limit in SQLite, and the order among
// equal costs is not defined.
store::DbResult<std::vector<Group>> top_list(const store::Pool& pool, const std::string& key_expr,
                                             const char* absent, const std::string& since,
                                             std::int64_t limit, const std::string& clause) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = prepare(*conn, fmt::format("SELECT {} AS k, {} AS cost FROM spend_events WHERE {}{} "
                                       "GROUP BY k ORDER BY cost DESC LIMIT ?2",
                                       key_expr, kSpend, kSuccessSince, clause));
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, since).bind(2, limit);
  return collect<Group>(*st, [&](Decoder& d) { return Group{d.text_or(0, absent), d.int64(1)}; });
}

// Converts groups into the record type R {key, cost}.
template <class R>
store::DbResult<std::vector<R>> as_rows(store::DbResult<std::vector<Group>> groups) {
  if (!groups) return core::Err(std::move(groups).error());
  std::vector<R> out;
  out.reserve(groups->size());
  // R has to be an aggregate whose members are the key and then the cost, as both are filled by
  // position.
  for (auto& g : *groups) out.push_back(R{std::move(g.key), g.cost});
  return out;
}

enum class LatencyColumn { kDurationMs, kTtftMs };

// Going through the enum means that just these two column names can end up in the SQL text.
const char* column_name(LatencyColumn c) {
  return c == LatencyColumn::kDurationMs ? "duration_ms" : "ttft_ms";
}

// One value by position among the column's non-NULL values, ascending.
store::DbResult<std::optional<std::int64_t>> percentile_at(store::PooledConnection& conn,
                                                           LatencyColumn column,
                                                           const std::string& since,
                                                           const std::string& clause,
                                                           std::int64_t count, double fraction) {
  // The index is zero-based and serves directly as the OFFSET. It is right only if this query
  // filters exactly as the one that produced `count`. Without the NOT NULL test, NULLs would sort
  // first and shift every position.
  const std::int64_t k = percentile_index(count, fraction);
  const char* col = column_name(column);
  auto st = prepare(conn, fmt::format("SELECT {0} FROM spend_events WHERE ts >= ?1 AND {0} IS NOT "
                                      "NULL{1} ORDER BY {0} ASC LIMIT 1 OFFSET ?2",
                                      col, clause));
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, since).bind(2, k);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  // The count and this read are separate statements. If rows disappear in between, the offset may
  // lie past the end, and the percentile is then empty rather than an error.
  if (!*row) return std::optional<std::int64_t>();
  Decoder d(*st);
  const std::int64_t v = d.int64(0);
  if (auto e = d.take_error()) return core::Err(std::move(*e));
  return std::optional<std::int64_t>(v);
}

struct ColumnPercentiles {
  std::int64_t count = 0;
  std::optional<std::int64_t> p50, p90, p99;
};

// Counts the non-NULL values first, then fetches each percentile by its position. Outcome is not
// filtered, so failed requests weigh in as well.
store::DbResult<ColumnPercentiles> percentiles_for_column(store::PooledConnection& conn,
                                                          LatencyColumn column,
                                                          const std::string& since,
                                                          const std::string& clause) {
  auto st = prepare(conn, fmt::format("SELECT COUNT(*) FROM spend_events WHERE ts >= ?1 AND {} IS "
                                      "NOT NULL{}",
                                      column_name(column), clause));
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, since);
  auto count = single_int(*st);
  if (!count) return core::Err(std::move(count).error());
  ColumnPercentiles out;
  out.count = *count;
  // With nothing to rank, the three percentiles stay empty and appear as null in JSON, next to a
  // count of 0.
  if (out.count <= 0) return out;
  // Pairs each fraction with its destination by index, so the two arrays must keep the same order.
  std::optional<std::int64_t>* slots[] = {&out.p50, &out.p90, &out.p99};
  const double fractions[] = {0.5, 0.9, 0.99};
  for (int i = 0; i < 3; ++i) {
    // For 10 values the positions are floor(0.5 × 9) = 4, floor(0.9 × 9) = 8 and floor(0.99 × 9) =
    // 8, so on small sets p90 and p99 can be the same row.
    auto v = percentile_at(conn, column, since, clause, out.count, fractions[i]);
    if (!v) return core::Err(std::move(v).error());
    *slots[i] = *v;
  }
  return out;
}

// The actual cost in column 6 is the one field that may be NULL. Braced initialization evaluates
// left to right, so the leftmost bad column is the one Decoder reports.
EventRow event_row(Decoder& d) {
  return EventRow{d.text(0), d.text(1),  d.text(2),      d.text(3),
                  d.text(4), d.int64(5), d.opt_int64(6), d.text(7)};
}

template <class T>
nlohmann::json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Must agree with and_clause(), which applies the same rule in SQL. No list means no restriction,
// an empty list admits nobody, and a row without a team is visible only to an unrestricted scope.
bool TeamScope::allows(std::optional<std::int64_t> team_id) const {
  if (!team_ids) return true;
  if (!team_id) return false;
  for (auto id : *team_ids) {
    if (id == *team_id) return true;
  }
  return false;
}

// The result starts with a space and AND, so it can be appended only after an existing condition.
// Teams 3 and 7 give " AND team_id IN (3,7)". A NULL team_id never satisfies IN, which matches
// allows().
std::string TeamScope::and_clause() const {
  if (!team_ids) return {};
  // An empty list must match no row. Returning an empty clause here would open the query to all
  // teams.
  if (team_ids->empty()) return " AND 0 = 1";
  return fmt::format(" AND team_id IN ({})", fmt::join(*team_ids, ","));
}

// Position of a percentile in an ascending list, rounded down and without interpolation: 100
// values at 0.99 give floor(98.01) = 98. The result lies between 0 and count - 1, or is 0 when
// count is 0.
std::int64_t percentile_index(std::int64_t count, double fraction) noexcept {
  const double raw = std::floor(fraction * static_cast<double>(count - 1));
  std::int64_t k = 0;
  // Converting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // are settled before the cast. NaN compares false with everything and would otherwise fall
  // through to it.
  if (std::isnan(raw)) {
    k = 0;
  } else if (raw >= 9223372036854775807.0) {
    // The constant compared with rounds to 2^63 as a double, one more than the largest integer, so
    // equality also has to saturate.
    k = std::numeric_limits<std::int64_t>::max();
  } else if (raw <= -9223372036854775808.0) {
    k = std::numeric_limits<std::int64_t>::min();
  } else {
    k = static_cast<std::int64_t>(raw);
  }
  // The lower bound comes last so that it wins for an empty list: count 0 gives an upper bound of
  // -1, which is then raised to 0.
  if (k > count - 1) k = count - 1;
  if (k < 0) k = 0;
  return k;
}

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the record types. A list of pairs that each begin with a string becomes an object.
void to_json(nlohmann::json& j, const PerAgentRow& r) {
  j = {{"agent_id", r.agent_id}, {"cost_cents", r.cost_cents}};
}
void to_json(nlohmann::json& j, const PerAppRow& r) {
  j = {{"app", r.app}, {"cost_cents", r.cost_cents}};
}
void to_json(nlohmann::json& j, const PerModelRow& r) {
  j = {{"model", r.model}, {"cost_cents", r.cost_cents}};
}
void to_json(nlohmann::json& j, const PerProviderRow& r) {
  j = {{"provider", r.provider}, {"cost_cents", r.cost_cents}};
}
void to_json(nlohmann::json& j, const PerKeyRow& r) {
  j = {{"key_id", r.key_id}, {"cost_cents", r.cost_cents}};
}
void to_json(nlohmann::json& j, const SeriesPoint& r) {
  j = {{"bucket", r.bucket}, {"cost_cents", r.cost_cents}};
}
void to_json(nlohmann::json& j, const OutcomeCount& r) {
  j = {{"outcome", r.outcome}, {"count", r.count}};
}
void to_json(nlohmann::json& j, const OutcomeStats& r) {
  // The failures list is converted element by element through the OutcomeCount overload.
  j = {
      {"total", r.total}, {"success", r.success}, {"blocked", r.blocked}, {"failures", r.failures}};
}
// The counts are written even at 0, which lets a reader tell a percentile with no data from one
// that is really 0.
void to_json(nlohmann::json& j, const LatencyPercentiles& r) {
  j = {{"total_count", r.total_count},
       {"total_p50_ms", opt_json(r.total_p50_ms)},
       {"total_p90_ms", opt_json(r.total_p90_ms)},
       {"total_p99_ms", opt_json(r.total_p99_ms)},
       {"ttft_count", r.ttft_count},
       {"ttft_p50_ms", opt_json(r.ttft_p50_ms)},
       {"ttft_p90_ms", opt_json(r.ttft_p90_ms)},
       {"ttft_p99_ms", opt_json(r.ttft_p99_ms)}};
}
void to_json(nlohmann::json& j, const EventRow& r) {
  j = {{"id", r.id},
       {"ts", r.ts},
       {"agent_id", r.agent_id},
       {"provider", r.provider},
       {"decision", r.decision},
       {"estimated_cost_cents", r.estimated_cost_cents},
       {"actual_cost_cents", opt_json(r.actual_cost_cents)},
       {"outcome", r.outcome}};
}
void to_json(nlohmann::ordered_json& j, const DetectionRow& r) {
  // ordered_json keeps insertion order, whereas plain json sorts its keys, so the order of these
  // assignments is the order in the output. Starting from a new object drops whatever `j` held
  // before.
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["ts"] = r.ts;
  j["agent_id"] = r.agent_id;
  j["kind"] = r.kind;
  j["severity"] = r.severity;
  j["observed_cents"] = r.observed_cents;
  j["baseline_mean_cents"] = r.baseline_mean_cents;
  // JSON has no form for NaN or infinity, so such a score is written as null.
  j["z_score"] = std::isfinite(r.z_score) ? nlohmann::ordered_json(r.z_score)
                                          : nlohmann::ordered_json(nullptr);
  j["message"] = r.message;
}

AuditQuery::Async<std::int64_t> AuditQuery::period_total(core::UtcTime since,
                                                         TeamScope scope) const {
  // The lambda owns the formatted time and the clause, as it may run on another thread after the
  // arguments are gone. The coroutine itself reaches pool_ through `this`, so the AuditQuery must
  // stay alive until the call has been awaited.
  auto fn = [pool = pool_, since = core::format_rfc3339(since),
             clause = scope.and_clause()]() -> store::DbResult<std::int64_t> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // Sums actual costs only: a successful event whose actual cost is still NULL adds nothing, and
    // its estimate is not used instead.
    auto st = prepare(*conn, fmt::format("SELECT {} FROM spend_events WHERE {}{}", kSpend,
                                         kSuccessSince, clause));
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, since);
    return single_int(*st);
  };
  co_return co_await pool_.run(std::move(fn));
}

namespace {

// One top list run on the pool's blocking threads.
template <class Row>
AuditQuery::Async<std::vector<Row>> top_list_async(store::Pool pool, core::UtcTime since,
                                                   std::int64_t limit, TeamScope scope,
                                                   const char* key_expr, const char* absent) {
  // key_expr and absent are captured as bare pointers, so they need static lifetime; the callers
  // pass literals or constants. The pool arrives by value, so the coroutine frame holds its own
  // and doesn't depend on the AuditQuery.
  auto fn = [pool, since = core::format_rfc3339(since), limit, clause = scope.and_clause(),
             key_expr, absent] {
    return as_rows<Row>(top_list(pool, key_expr, absent, since, limit, clause));
  };
  co_return co_await pool.run(std::move(fn));
}

// Only a string member "key_id" names a key; a row whose tags are not valid JSON has none.
constexpr const char* kKeyIdExpr =
    "CASE WHEN json_valid(tags) THEN CASE WHEN json_type(tags, '$.key_id') = 'text' THEN "
    "json_extract(tags, '$.key_id') END END";

}  // namespace

// Like the other top lists, this is a plain function that returns the helper's coroutine, with its
// arguments copied into that frame.
AuditQuery::Async<std::vector<PerAgentRow>> AuditQuery::per_agent(core::UtcTime since,
                                                                  std::int64_t limit,
                                                                  TeamScope scope) const {
  return top_list_async<PerAgentRow>(pool_, since, limit, scope, "agent_id", "");
}

AuditQuery::Async<std::vector<PerAppRow>> AuditQuery::per_app(core::UtcTime since,
                                                              std::int64_t limit,
                                                              TeamScope scope) const {
  // Events without a peer_app are summed into one "(anonymous)" entry, which competes for a place
  // within the limit like any other.
  return top_list_async<PerAppRow>(pool_, since, limit, scope, "peer_app", "(anonymous)");
}

AuditQuery::Async<std::vector<PerModelRow>> AuditQuery::per_model(core::UtcTime since,
                                                                  std::int64_t limit,
                                                                  TeamScope scope) const {
  return top_list_async<PerModelRow>(pool_, since, limit, scope, "model", "(unknown)");
}

AuditQuery::Async<std::vector<PerProviderRow>> AuditQuery::per_provider(core::UtcTime since,
                                                                        std::int64_t limit,
                                                                        TeamScope scope) const {
  return top_list_async<PerProviderRow>(pool_, since, limit, scope, "provider", "");
}

AuditQuery::Async<std::vector<PerKeyRow>> AuditQuery::per_key(core::UtcTime since,
                                                              std::int64_t limit,
                                                              TeamScope scope) const {
  // Tags of {"key_id": 7} hold a number, not a string, so the expression gives NULL and the cost
  // goes to "(unattributed)".
  return top_list_async<PerKeyRow>(pool_, since, limit, scope, kKeyIdExpr, "(unattributed)");
}

// Sums spend per UTC hour, oldest first. Hours without a successful event have no point at all, so
// a caller that needs an unbroken line has to fill the gaps.
AuditQuery::Async<std::vector<SeriesPoint>> AuditQuery::period_series(core::UtcTime since,
                                                                      TeamScope scope) const {
  auto fn = [pool = pool_, since = core::format_rfc3339(since),
             clause = scope.and_clause()]() -> store::DbResult<std::vector<SeriesPoint>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // strftime cuts the time down to its hour, so 10:37:12 and 10:59:59 share the bucket ending in
    // T10:00:00Z. The fixed-width text sorts in time order.
    auto st = prepare(*conn, fmt::format("SELECT strftime('%Y-%m-%dT%H:00:00Z', ts) AS bucket, "
                                         "{} AS cost FROM spend_events WHERE {}{} "
                                         "GROUP BY bucket ORDER BY bucket ASC",
                                         kSpend, kSuccessSince, clause));
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, since);
    // A stored time SQLite cannot read has no hour; it is grouped under the empty bucket.
    return collect<SeriesPoint>(*st, [](Decoder& d) {
      return SeriesPoint{d.text_or(0, ""), d.int64(1)};
    });
  };
  co_return co_await pool_.run(std::move(fn));
}

// The figures are not a partition of the total: blocked is selected by decision, success and
// failures by outcome, so a blocked event can also appear among the failures. They come from
// separate statements, and events written in between may make them differ slightly.
AuditQuery::Async<OutcomeStats> AuditQuery::outcome_stats(core::UtcTime since,
                                                          TeamScope scope) const {
  auto fn = [pool = pool_, since = core::format_rfc3339(since),
             clause = scope.and_clause()]() -> store::DbResult<OutcomeStats> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // `extra` is spliced into the SQL and follows the time condition, so it must be empty or a
    // constant that starts with " AND".
    auto count = [&](const char* extra) -> store::DbResult<std::int64_t> {
      auto st = prepare(*conn, fmt::format("SELECT COUNT(*) FROM spend_events WHERE ts >= ?1{}{}",
                                           extra, clause));
      if (!st) return core::Err(std::move(st).error());
      st->bind(1, since);
      return single_int(*st);
    };
    OutcomeStats out;
    auto total = count("");
    if (!total) return core::Err(std::move(total).error());
    out.total = *total;
    auto success = count(" AND outcome = 'success'");
    if (!success) return core::Err(std::move(success).error());
    out.success = *success;
    auto blocked = count(" AND decision = 'blocked'");
    if (!blocked) return core::Err(std::move(blocked).error());
    out.blocked = *blocked;
    // A NULL outcome fails the <> comparison and is left out, so the strict text read of the key
    // below never meets a NULL.
    auto st = prepare(*conn, fmt::format("SELECT outcome, COUNT(*) AS n FROM spend_events "
                                         "WHERE ts >= ?1 AND outcome <> 'success'{} "
                                         "GROUP BY outcome ORDER BY n DESC",
                                         clause));
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, since);
    auto failures = collect<OutcomeCount>(*st, [](Decoder& d) {
      return OutcomeCount{d.text(0), d.int64(1)};
    });
    if (!failures) return core::Err(std::move(failures).error());
    out.failures = std::move(*failures);
    return out;
  };
  co_return co_await pool_.run(std::move(fn));
}

AuditQuery::Async<LatencyPercentiles> AuditQuery::latency_percentiles(core::UtcTime since,
                                                                      TeamScope scope) const {
  auto fn = [pool = pool_, since = core::format_rfc3339(since),
             clause = scope.and_clause()]() -> store::DbResult<LatencyPercentiles> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // Both columns are handled on one connection, with up to eight statements: a count and three
    // reads for each.
    auto total = percentiles_for_column(*conn, LatencyColumn::kDurationMs, since, clause);
    if (!total) return core::Err(std::move(total).error());
    auto ttft = percentiles_for_column(*conn, LatencyColumn::kTtftMs, since, clause);
    if (!ttft) return core::Err(std::move(ttft).error());
    // Filled by position, durations first. The two counts can differ, since an event may have a
    // duration but no time to first token.
    return LatencyPercentiles{total->count, total->p50, total->p90, total->p99,
                              ttft->count,  ttft->p50,  ttft->p90,  ttft->p99};
  };
  co_return co_await pool_.run(std::move(fn));
}

// Takes events of every outcome and decision, newest first, so the limit cuts off the oldest.
// Unlike the spend totals, a missing actual cost stays empty here and is not turned into 0.
AuditQuery::Async<std::vector<ExportRow>> AuditQuery::export_rows(core::UtcTime since,
                                                                  std::int64_t limit,
                                                                  TeamScope scope) const {
  auto fn = [pool = pool_, since = core::format_rfc3339(since), limit,
             clause = scope.and_clause()]() -> store::DbResult<std::vector<ExportRow>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = prepare(*conn, fmt::format("SELECT ts, agent_id, provider, model, decision, outcome, "
                                         "input_tokens, output_tokens, estimated_cost_cents, "
                                         "actual_cost_cents FROM spend_events WHERE ts >= ?1{} "
                                         "ORDER BY ts DESC LIMIT ?2",
                                         clause));
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, since).bind(2, limit);
    // Model, token counts and actual cost may be NULL. A NULL in any other column fails the whole
    // export.
    return collect<ExportRow>(*st, [](Decoder& d) {
      return ExportRow{d.text(0), d.text(1),      d.text(2),      d.opt_text(3), d.text(4),
                       d.text(5), d.opt_int64(6), d.opt_int64(7), d.int64(8),    d.opt_int64(9)};
    });
  };
  co_return co_await pool_.run(std::move(fn));
}

AuditQuery::Async<std::vector<EventRow>> AuditQuery::recent_non_allowed(core::UtcTime since,
                                                                        std::int64_t limit,
                                                                        TeamScope scope) const {
  auto fn = [pool = pool_, since = core::format_rfc3339(since), limit,
             clause = scope.and_clause()]() -> store::DbResult<std::vector<EventRow>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // Matches any decision other than 'allowed', not just 'blocked'; a NULL decision matches
    // neither and is left out.
    auto st = prepare(*conn, fmt::format("SELECT {} FROM spend_events WHERE decision <> 'allowed' "
                                         "AND ts >= ?1{} ORDER BY ts DESC LIMIT ?2",
                                         kEventColumns, clause));
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, since).bind(2, limit);
    return collect<EventRow>(*st, event_row);
  };
  co_return co_await pool_.run(std::move(fn));
}

// Builds the SQL in one pass and binds in a second, and both must visit the filters in the same
// order. With an app and a tag but no agent, the app is ?2, the tag path ?3, the tag value ?4 and
// the limit ?5.
AuditQuery::Async<std::vector<EventRow>> AuditQuery::events_filtered(core::UtcTime since,
                                                                     EventFilter filter,
                                                                     std::int64_t limit,
                                                                     TeamScope scope) const {
  auto fn = [pool = pool_, since = core::format_rfc3339(since), f = std::move(filter), limit,
             clause = scope.and_clause()]() -> store::DbResult<std::vector<EventRow>> {
    // Filter values never enter the SQL text; just their placeholder numbers do.
    std::string sql =
        fmt::format("SELECT {} FROM spend_events WHERE ts >= ?1{}", kEventColumns, clause);
    int next = 2;
    if (f.agent) sql += fmt::format(" AND agent_id = ?{}", next++);
    if (f.app) sql += fmt::format(" AND peer_app = ?{}", next++);
    // A tag filter needs both key and value. With one of them missing, it is ignored rather than
    // matched against nothing.
    const bool by_tag = f.tag_key && f.tag_value;
    if (by_tag) {
      sql += fmt::format(" AND json_extract(tags, ?{}) = ?{}", next, next + 1);
      next += 2;
    }
    sql += fmt::format(" ORDER BY ts DESC LIMIT ?{}", next);

    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = prepare(*conn, sql);
    if (!st) return core::Err(std::move(st).error());
    int i = 1;
    st->bind(i++, since);
    if (f.agent) st->bind(i++, *f.agent);
    if (f.app) st->bind(i++, *f.app);
    if (by_tag) {
      // The key is turned into a JSON path for json_extract, so "env" is looked up as "$.env". The
      // path is bound as a parameter like the value.
      st->bind(i++, "$." + *f.tag_key);
      st->bind(i++, *f.tag_value);
    }
    // The limit takes the last number, which is why it isn't fixed at ?2 as in the other queries.
    st->bind(i, limit);
    return collect<EventRow>(*st, event_row);
  };
  co_return co_await pool_.run(std::move(fn));
}

// Takes no team scope and no start time: the newest detections of all agents come back, up to the
// limit.
AuditQuery::Async<std::vector<DetectionRow>> AuditQuery::list_recent_detections(
    std::int64_t limit) const {
  auto fn = [pool = pool_, limit]() -> store::DbResult<std::vector<DetectionRow>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    // The text of this query never changes, so it can use the connection's statement cache, unlike
    // the scoped queries.
    auto st = (*conn)->cached(
        "SELECT id, ts, agent_id, kind, severity, observed_cents, baseline_mean_cents, z_score, "
        "message FROM anomaly_detections ORDER BY ts DESC LIMIT ?1");
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, limit);
    return collect<DetectionRow>(*st, [](Decoder& d) {
      // The z-score is read with real(), which also accepts a whole number stored as an integer.
      // None of the columns may be NULL.
      return DetectionRow{d.text(0),  d.text(1),  d.text(2), d.text(3), d.text(4),
                          d.int64(5), d.int64(6), d.real(7), d.text(8)};
    });
  };
  co_return co_await pool_.run(std::move(fn));
}

}  // namespace quillbeck::audit::query
