#pragma once
// DbError: the error of every store function over the SQLite database.
//
// Store functions return it to their callers unchanged; they neither log nor retry. The message
// is the chain of context texts and the cause, joined by ": " (for example
// "open database /var/lib/q/quillbeck.db: file is not a database").
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace quillbeck::store {

enum class DbErrorKind {
  kSqlite,       // SQLite reported an error (code holds its extended result code)
  kPoolTimeout,  // no connection became free within the pool's acquire timeout
  kParse,        // a stored value could not be read back (bad time text, bad JSON)
  kMigration,    // the migration bookkeeping does not match this program's migrations
};

struct DbError {
  DbErrorKind kind = DbErrorKind::kSqlite;
  int code = 0;  // SQLite extended result code; 0 when not from SQLite
  std::string message;

  const std::string& to_string() const noexcept { return message; }

  // The same error with `context` put in front of its message.
  DbError context(std::string_view ctx) && {
    message = std::string(ctx) + ": " + message;
    return std::move(*this);
  }
};

// Whether the error came from the values of the one row a statement wrote (a constraint, a
// value too big, a type mismatch) rather than from the database as a whole (busy, locked, full,
// an I/O error, a pool timeout...): retrying the same row cannot succeed, while a database-wide
// error may pass.
bool is_row_error(const DbError& e) noexcept;

template <class T>
using DbResult = core::Result<T, DbError>;

}  // namespace quillbeck::store
