#include "audit/batch_write.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit/log.hpp"
#include "audit/metrics_record.hpp"
#include "audit/otel_record.hpp"
#include "core/time.hpp"

namespace quillbeck::audit::detail {
namespace {

constexpr int kColumns = 23;
// Parameters bound per row: the request id is one parameter used for both `id` and `request_id`.
constexpr int kParams = kColumns - 1;
// Rows per insert statement; a larger batch takes several statements.
constexpr std::size_t kRowsPerStatement = 64;

// The SQL function through which an insert reports the ids of the rows it skipped.
constexpr const char* kSkippedRowFunction = "qb_note_skipped_row";

// Where the running insert's skipped ids go: set by insert_rows() on its own thread around the
// run of each statement (a connection is used by one thread at a time).
thread_local std::vector<std::string>* t_skipped = nullptr;

// qb_note_skipped_row(id): collects id and is false.
void note_skipped_row(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 1 && t_skipped) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    t_skipped->emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  }
  sqlite3_result_int(ctx, 0);
}

// Makes qb_note_skipped_row known to `conn`. Done once per connection, when its insert first
// fails to prepare: defining a function expires the connection's prepared statements.
store::DbResult<void> define_skipped_row_function(store::Connection& conn) {
  const int rc = sqlite3_create_function_v2(conn.handle(), kSkippedRowFunction, 1,
                                            SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                            &note_skipped_row, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::Err(conn.last_error());
  return core::Ok{};
}

// The insert of `n` rows (1 to kRowsPerStatement); each text is built once per process, so that
// every connection keeps one prepared statement per row count.
const std::string& insert_sql(std::size_t n) {
  static const auto texts = [] {
    std::array<std::string, kRowsPerStatement + 1> out;
    const std::string head =
        "INSERT INTO spend_events (id, ts, agent_id, provider, model, source, input_tokens, "
        "output_tokens, estimated_cost_cents, actual_cost_cents, decision, binding_caps, tags, "
        "request_id, upstream_status, duration_ms, outcome, peer_pid, peer_uid, peer_exe, "
        "peer_app, ttft_ms, team_id) VALUES ";
    // Row r's values: its 22 parameters ?(22r+1) .. ?(22r+22) in order, the first of them (the
    // request id) standing for `request_id` too. The others are written "?", which numbers on
    // from the highest so far: numbered ones cost the parser a search each.
    auto values = [](std::size_t r) {
      std::string v = "(";
      for (int c = 1; c <= kColumns; ++c) {
        if (c > 1) v += ',';
        v += c == 14 ? "?" + std::to_string(r * kParams + 1) : std::string("?");
      }
      return v + ")";
    };
    for (std::size_t k = 1; k <= kRowsPerStatement; ++k) {
      std::string sql = head;
      for (std::size_t r = 0; r < k; ++r) sql += (r ? "," : "") + values(r);
      // A row whose id is already stored is skipped, as with DO NOTHING: the update's condition
      // is never true. Evaluating it reports the skipped row's id (note_skipped_row), so that
      // the rows actually inserted are known at no cost to the rows that are not repeats.
      out[k] = sql + " ON CONFLICT(id) DO UPDATE SET schema_version = schema_version WHERE " +
               kSkippedRowFunction + "(excluded.id)";
    }
    return out;
  }();
  return texts[n];
}

std::string caps_json(const std::vector<core::CapId>& caps) {
  if (caps.empty()) return "[]";  // most rows: no JSON document to build
  try {
    auto arr = nlohmann::json::array();
    for (const auto& c : caps) arr.push_back(c.as_str());
    return arr.dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

std::string tags_json(const core::TagMap& tags) {
  if (tags.empty()) return "{}";
  try {
    auto obj = nlohmann::json::object();
    for (const auto& [k, v] : tags) obj[k] = v;
    return obj.dump();
  } catch (const std::exception&) {
    return "{}";  // e.g. a value that is not valid UTF-8
  }
}

// Binds one row's 22 parameters from `base` + 1 on, without copying texts: `r` must outlive the
// statement's run. An absent value is left unbound: the statement comes from the connection's
// cache with every parameter NULL (a statement is reset with its bindings cleared after each run).
void bind_row(store::Statement& st, int base, const PreparedRow& r) {
  const auto& e = r.event();
  st.bind_view(base + 1, e.request_id.as_str())  // id and request_id
      .bind_view(base + 2, r.ts)
      .bind_view(base + 3, e.agent_id.as_str())
      .bind_view(base + 4, e.provider)
      .bind_view(base + 6, core::to_string(e.source))
      .bind(base + 9, e.estimated_cost_cents)
      .bind_view(base + 11, e.decision)
      .bind_view(base + 12, r.binding_caps)
      .bind_view(base + 13, r.tags)
      .bind_view(base + 16, core::to_string(e.outcome));
  auto bind_present = [&](int index, const std::optional<std::int64_t>& v) {
    if (v) st.bind(index, *v);
  };
  if (e.model) st.bind_view(base + 5, *e.model);
  bind_present(base + 7, e.input_tokens);
  bind_present(base + 8, e.output_tokens);
  bind_present(base + 10, e.actual_cost_cents);
  if (e.upstream_status) st.bind(base + 14, static_cast<std::int64_t>(*e.upstream_status));
  bind_present(base + 15, e.duration_ms);
  if (e.peer) {
    st.bind(base + 17, static_cast<std::int64_t>(e.peer->pid))
        .bind(base + 18, static_cast<std::int64_t>(e.peer->uid));
    if (e.peer->exe) st.bind_view(base + 19, *e.peer->exe);
    if (e.peer->app) st.bind_view(base + 20, *e.peer->app);
  }
  bind_present(base + 21, e.ttft_ms);
  bind_present(base + 22, e.team_id);
}

// Marks which of `rows`, the rows of one statement, it inserted, given the ids of those it
// skipped in `skipped`. A row is skipped when its id was stored before, or came in an earlier row
// of the statement: so of the rows that share an id, either all were skipped, or the first was
// inserted and the others skipped.
void mark_inserted(std::span<PreparedRow> rows, const std::vector<std::string>& skipped) {
  if (skipped.empty()) {
    for (auto& r : rows) r.inserted = true;
    return;
  }
  struct Seen {
    std::size_t skipped = 0, rows = 0;
  };
  std::unordered_map<std::string_view, Seen> by_id;
  for (const auto& id : skipped) ++by_id[id].skipped;
  for (const auto& r : rows) {
    if (auto it = by_id.find(r.event().request_id.as_str()); it != by_id.end()) ++it->second.rows;
  }
  for (auto& r : rows) {
    auto it = by_id.find(r.event().request_id.as_str());
    if (it == by_id.end()) {
      r.inserted = true;
      continue;
    }
    Seen& s = it->second;
    r.inserted = s.skipped < s.rows;  // only ever the first of them
    s.rows = 0;                       // the others are skipped
  }
}

// The cached insert of `n` rows, the reporting function defined on `conn` when it is missing.
store::DbResult<store::Statement> insert_statement(store::Connection& conn, std::size_t n) {
  auto st = conn.cached_static(insert_sql(n));
  if (st) return st;
  if (auto defined = define_skipped_row_function(conn); !defined) {
    return core::Err(std::move(defined).error());
  }
  return conn.cached_static(insert_sql(n));
}

// Inserts `rows` on `conn`, kRowsPerStatement per statement, and marks the ones inserted.
store::DbResult<void> insert_rows(store::Connection& conn, std::span<PreparedRow> rows) {
  for (auto& r : rows) r.inserted = false;
  std::vector<std::string> skipped;
  while (!rows.empty()) {
    const std::size_t n = std::min(rows.size(), kRowsPerStatement);
    auto st = insert_statement(conn, n);
    if (!st) return core::Err(std::move(st).error());
    for (std::size_t i = 0; i < n; ++i) bind_row(*st, static_cast<int>(i) * kParams, rows[i]);
    skipped.clear();
    t_skipped = &skipped;
    auto r = st->run();
    t_skipped = nullptr;
    st->reset();  // drop the borrowed texts
    if (!r) return r;
    mark_inserted(rows.first(n), skipped);
    rows = rows.subspan(n);
  }
  return core::Ok{};
}

// Writes `rows` in one transaction; an error rolls it back.
store::DbResult<void> write_rows(store::Connection& conn, std::span<PreparedRow> rows) {
  // Rows that fit one statement are written by it as a transaction of its own, which spares the
  // journal of the statement's changes that a statement inside a transaction keeps.
  if (rows.size() <= kRowsPerStatement && !conn.in_transaction()) return insert_rows(conn, rows);
  auto tx = store::Transaction::begin(conn);
  if (!tx) return core::Err(std::move(tx).error());
  if (auto r = insert_rows(conn, rows); !r) return r;
  return tx->commit();
}

// Counts the rows a commit inserted; a repeat of a stored request id is not counted again.
void record(std::span<const PreparedRow> rows) {
  for (const auto& r : rows) {
    if (!r.inserted) continue;
    metrics_record::record_event(r.event());
    otel_record::record_event(r.event());
  }
}

}  // namespace

std::vector<PreparedRow> prepare_rows(std::vector<core::AuditEvent>& batch,
                                      const core::RedactionConfig& redaction,
                                      const AgentTeamResolver& resolver, store::Connection* conn) {
  std::vector<PreparedRow> rows;
  rows.reserve(batch.size());
  for (auto& e : batch) {
    if (!e.team_id) e.team_id = resolver.team_for_blocking(e.agent_id.as_str(), conn);
    redaction.apply(e.tags);  // the metrics do not use tags
    PreparedRow& row = rows.emplace_back(e);
    row.ts = core::format_rfc3339(e.ts);
    row.binding_caps = caps_json(e.binding_caps);
    row.tags = tags_json(e.tags);
  }
  return rows;
}

std::optional<store::DbError> BatchWrite::attempt(const store::Pool& pool) {
  if (rows_.empty()) return std::nullopt;
  auto conn = pool.acquire_writer();
  if (!conn) return std::move(conn).error();
  return attempt(**conn);
}

std::optional<store::DbError> BatchWrite::attempt(store::Connection& conn) {
  if (rows_.empty()) return std::nullopt;
  if (!row_by_row_) {
    auto r = write_rows(conn, rows_);
    if (r) {
      record(rows_);
      stored_ += rows_.size();
      rows_.clear();
      return std::nullopt;
    }
    if (!store::is_row_error(r.error())) return std::move(r).error();
    row_by_row_ = true;  // find the row that fails on its own
  }
  return attempt_row_by_row(conn);
}

std::optional<store::DbError> BatchWrite::attempt_row_by_row(store::Connection& conn) {
  auto log = core::logger(kWriterTarget);
  std::size_t done = 0;
  std::optional<store::DbError> stopped;
  for (; done < rows_.size(); ++done) {
    PreparedRow& row = rows_[done];
    auto r = write_rows(conn, std::span<PreparedRow>(&row, 1));
    if (r) {
      record(std::span<const PreparedRow>(&row, 1));
      ++stored_;
    } else if (store::is_row_error(r.error())) {
      log->error("audit insert failed: {}; event {} dropped", r.error().message,
                 row.event().request_id.as_str());
      ++dropped_;
    } else {
      stopped = std::move(r).error();
      break;
    }
  }
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(done));
  return stopped;
}

}  // namespace quillbeck::audit::detail
