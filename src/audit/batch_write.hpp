#pragma once
// The audit writer's write of one batch, attempt after attempt (internal to the writer; exposed
// for its tests and benchmarks).
//
// An attempt writes every pending row in one transaction with multi-row inserts (a batch that fits
// one statement is written by it alone). A
// database-wide error (busy, locked, full, an I/O error, no connection) leaves every row pending
// for the next attempt. An error caused by one row (a constraint) switches the batch to row by
// row: each row is then written in a transaction of its own, and a row that fails alone is
// dropped with an error line, so that one bad row never takes its batch-mates down. The events
// of the rows a commit inserted are recorded in the metrics and telemetry right after it; a row
// skipped because its request id is already stored is not counted again.
//
// A BatchWrite is used by one thread at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audit/team_resolver.hpp"
#include "core/event.hpp"
#include "core/redaction.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::audit::detail {

// One event made ready for its row: team attributed, tags redacted, texts built. The event
// stays where it was queued (its batch); the row refers to it.
struct PreparedRow {
  explicit PreparedRow(const core::AuditEvent& e) : event_(&e) {}

  const core::AuditEvent& event() const noexcept { return *event_; }

  std::string ts;
  std::string binding_caps;
  std::string tags;
  bool inserted = false;  // the last write inserted it (false: skipped, its id already stored)

 private:
  const core::AuditEvent* event_;
};

// Rows for the events of `batch`, in order. The rows refer to the events (made ready in place),
// so the batch must be left unchanged while they are in use and emptied after. Blocking: a team
// refresh reads the database, on `conn` when given (so that a writer holding the pool's last
// connection does not wait for another).
std::vector<PreparedRow> prepare_rows(std::vector<core::AuditEvent>& batch,
                                      const core::RedactionConfig& redaction,
                                      const AgentTeamResolver& resolver,
                                      store::Connection* conn = nullptr);

class BatchWrite {
 public:
  explicit BatchWrite(std::vector<PreparedRow> rows) : rows_(std::move(rows)) {}

  // One attempt over the pending rows. Returns the database-wide error that stopped it (the
  // rows not yet stored stay pending), or none once no row is pending. Blocking.
  std::optional<store::DbError> attempt(store::Connection& conn);
  // The same on a connection borrowed for it.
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
