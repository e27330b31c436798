#pragma once
// The audit writer's write of one batch, attempt after attempt (internal to the writer; exposed
// for its tests and benchmarks).
//
// A run of batches is written through one pooled connection (a WriteSession). An attempt writes
// every pending row in one transaction with multi-row inserts. A
// database-wide error (busy, locked, full, an I/O error, no connection) leaves every row pending
// for the next attempt. An error caused by one row (a constraint) switches the batch to row by
// row: each row is then written in a transaction of its own, and a row that fails alone is
// dropped with an error line, so that one bad row never takes its batch-mates down. The events
// of the rows a commit stored are recorded in the metrics and telemetry right after it.
//
// A BatchWrite is used by one thread at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/team_resolver.hpp"
#include "core/event.hpp"
#include "core/redaction.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::audit::detail {

// A connection borrowed from the pool for a run of batches. While it is held, its statement
// journals stay in memory: the insert of a batch journals every page it touches, which would
// otherwise spill to a temporary file created and deleted for every transaction. The setting is
// put back before the connection returns to the pool.
class WriteSession {
 public:
  // Borrows a connection (blocking, up to the pool's acquire timeout).
  [[nodiscard]] static store::DbResult<WriteSession> open(const store::Pool& pool);
  WriteSession(WriteSession&& o) noexcept
      : conn_(std::exchange(o.conn_, std::nullopt)), pages_at_open_(o.pages_at_open_) {}
  WriteSession& operator=(WriteSession&&) = delete;
  ~WriteSession();

  store::Connection& conn() const noexcept { return **conn_; }
  // Pages this connection has written to the database log since the session opened.
  std::int64_t pages_written() const noexcept;

 private:
  WriteSession(store::PooledConnection c, std::int64_t pages)
      : conn_(std::move(c)), pages_at_open_(pages) {}
  std::optional<store::PooledConnection> conn_;
  std::int64_t pages_at_open_ = 0;
};

// One event made ready for its row: team attributed, tags redacted, texts built.
struct PreparedRow {
  core::AuditEvent event;
  std::string ts;
  std::string binding_caps;
  std::string tags;
};

// Rows for the events of `batch`, in order; empties it. Blocking: a team refresh reads the
// database, on `conn` when given (so that a writer holding the pool's last connection does not
// wait for another).
std::vector<PreparedRow> prepare_rows(std::vector<core::AuditEvent>& batch,
                                      const core::RedactionConfig& redaction,
                                      const AgentTeamResolver& resolver,
                                      store::Connection* conn = nullptr);

class BatchWrite {
 public:
  explicit BatchWrite(std::vector<PreparedRow> rows) : rows_(std::move(rows)) {}

  // One attempt over the pending rows. Returns the database-wide error that stopped it (the
  // rows not yet stored stay pending), or none once no row is pending. Blocking.
  std::optional<store::DbError> attempt(const WriteSession& session);
  // The same through a session of its own.
  std::optional<store::DbError> attempt(const store::Pool& pool);

  std::size_t pending() const noexcept { return rows_.size(); }
  std::size_t stored() const noexcept { return stored_; }
  std::size_t dropped() const noexcept { return dropped_; }

 private:
  std::optional<store::DbError> attempt_row_by_row(store::Connection& conn);

  std::vector<PreparedRow> rows_;  // pending, in queue order
  bool row_by_row_ = false;
  std::size_t stored_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace quillbeck::audit::detail
