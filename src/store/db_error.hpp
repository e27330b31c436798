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

template <class T>
using DbResult = core::Result<T, DbError>;

}  // namespace quillbeck::store
