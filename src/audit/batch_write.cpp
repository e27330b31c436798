#include "audit/batch_write.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "audit/log.hpp"
#include "audit/metrics_record.hpp"
#include "audit/otel_record.hpp"
#include "core/time.hpp"

namespace quillbeck::audit::detail {
namespace {

constexpr int kColumns = 23;
// Rows per insert statement; a larger batch takes several statements.
constexpr std::size_t kRowsPerStatement = 64;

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
    std::string values = "(?";
    for (int c = 1; c < kColumns; ++c) values += ",?";
    values += ")";
    for (std::size_t k = 1; k <= kRowsPerStatement; ++k) {
      std::string sql = head;
      for (std::size_t r = 0; r < k; ++r) sql += (r ? "," : "") + values;
      // The ids given back are those of the rows actually inserted (not skipped as repeats).
      out[k] = sql + " ON CONFLICT(id) DO NOTHING RETURNING id";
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

// Binds one row's 23 values from parameter `base` + 1 on, without copying texts: `r` must
// outlive the statement's run.
void bind_row(store::Statement& st, int base, const PreparedRow& r) {
  const auto& e = r.event;
  st.bind_view(base + 1, e.request_id.as_str())
      .bind_view(base + 2, r.ts)
      .bind_view(base + 3, e.agent_id.as_str())
      .bind_view(base + 4, e.provider)
      .bind_view(base + 5, e.model)
      .bind_view(base + 6, core::to_string(e.source))
      .bind(base + 7, e.input_tokens)
      .bind(base + 8, e.output_tokens)
      .bind(base + 9, e.estimated_cost_cents)
      .bind(base + 10, e.actual_cost_cents)
      .bind_view(base + 11, e.decision)
      .bind_view(base + 12, r.binding_caps)
      .bind_view(base + 13, r.tags)
      .bind_view(base + 14, e.request_id.as_str());
  if (e.upstream_status) {
    st.bind(base + 15, static_cast<std::int64_t>(*e.upstream_status));
  } else {
    st.bind_null(base + 15);
  }
  st.bind(base + 16, e.duration_ms).bind_view(base + 17, core::to_string(e.outcome));
  if (e.peer) {
    st.bind(base + 18, static_cast<std::int64_t>(e.peer->pid))
        .bind(base + 19, static_cast<std::int64_t>(e.peer->uid))
        .bind_view(base + 20, e.peer->exe)
        .bind_view(base + 21, e.peer->app);
  } else {
    st.bind_null(base + 18).bind_null(base + 19).bind_null(base + 20).bind_null(base + 21);
  }
  st.bind(base + 22, e.ttft_ms).bind(base + 23, e.team_id);
}

// Marks, among `rows`, those whose ids the statement gave back as inserted. The ids come back in
// the order of the rows in practice, so each is looked for from just past the previous one
// first; a request id given twice in one statement is inserted once, as its first row.
void mark_inserted(store::Statement& st, std::span<PreparedRow> rows, std::size_t& next) {
  const std::string_view id = st.text_view(0);
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    PreparedRow& r = rows[(next + k) % n];
    if (!r.inserted && r.event.request_id.as_str() == id) {
      r.inserted = true;
      next = (next + k + 1) % n;
      return;
    }
  }
}

// Inserts `rows` on `conn`, kRowsPerStatement per statement, and marks the ones inserted.
store::DbResult<void> insert_rows(store::Connection& conn, std::span<PreparedRow> rows) {
  for (auto& r : rows) r.inserted = false;
  while (!rows.empty()) {
    const std::size_t n = std::min(rows.size(), kRowsPerStatement);
    auto st = conn.cached(insert_sql(n));
    if (!st) return core::Err(std::move(st).error());
    for (std::size_t i = 0; i < n; ++i) bind_row(*st, static_cast<int>(i) * kColumns, rows[i]);
    std::size_t next = 0;
    for (;;) {
      auto row = st->step();
      if (!row) {
        st->reset();
        return core::Err(std::move(row).error());
      }
      if (!*row) break;
      mark_inserted(*st, rows.first(n), next);
    }
    st->reset();  // drop the borrowed texts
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
    metrics_record::record_event(r.event);
    otel_record::record_event(r.event);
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
    PreparedRow row{std::move(e), {}, {}, {}};
    row.ts = core::format_rfc3339(row.event.ts);
    row.binding_caps = caps_json(row.event.binding_caps);
    row.tags = tags_json(row.event.tags);
    rows.push_back(std::move(row));
  }
  batch.clear();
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
                 row.event.request_id.as_str());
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
