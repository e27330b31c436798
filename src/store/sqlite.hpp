#pragma once
// A thin RAII layer over the SQLite C API: one connection, its prepared statements and a
// transaction guard. Positional parameters only (?1, ?2, ... bound by index).
//
// A Connection is used by one thread at a time (the pool hands it to one borrower); nothing here
// is safe for concurrent use of the same object.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/db_error.hpp"

namespace quillbeck::store {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  Statement(Statement&& o) noexcept { *this = std::move(o); }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding by 1-based index; the value is copied. A binding error is reported by step().
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, double v);
  Statement& bind_null(int index);
  // Binds text without copying it: `v` must stay valid until the statement is reset.
  Statement& bind_view(int index, std::string_view v);
  Statement& bind_view(int index, const std::string& v) {
    return bind_view(index, std::string_view(v));
  }
  Statement& bind_view(int index, const std::optional<std::string>& v) {
    return v ? bind_view(index, std::string_view(*v)) : bind_null(index);
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }

  // Advances: true when a row is available, false when the statement is done.
  [[nodiscard]] DbResult<bool> step();
  // Runs a statement that returns no rows to its end.
  [[nodiscard]] DbResult<void> run();

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;  // NULL reads as the empty text
  // The same without a copy: valid until the next step or reset.
  std::string_view text_view(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::string blob(int col) const;  // bytes of a BLOB (or TEXT) column

  sqlite3_stmt* native() const noexcept { return stmt_; }

  // Resets the statement for another run (bindings are cleared as well).
  void reset();

 private:
  DbError error() const;
  // Notes a binding's result; the statement is no longer in its reset state.
  void bound(int rc) noexcept {
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
    clean_ = false;
  }

  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;  // owned by the connection's cache: reset, never finalized, here
  bool clean_ = false;   // reset, bindings cleared, and neither bound nor run since
  int bind_error_ = SQLITE_OK;
};

class Connection {
 public:
  struct Options {
    std::chrono::milliseconds busy_timeout{5000};
  };

  // Opens (creating when missing) the database file and applies the connection settings: WAL
  // journal, synchronous NORMAL, foreign keys on, the busy timeout. Fails when the file is not
  // a database, cannot be written or stays locked past the busy timeout.
  [[nodiscard]] static DbResult<std::unique_ptr<Connection>> open(const std::string& path,
                                                                  Options opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const noexcept { return db_; }

  // Runs one or more statements without parameters.
  [[nodiscard]] DbResult<void> exec(std::string_view sql);
  // A new statement, finalized with the returned object.
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // A statement kept prepared on this connection, for statements run often.
  [[nodiscard]] DbResult<Statement> cached(const std::string& sql);
  // The same for a text that never changes and outlives the connection (a static string): found
  // again by its address, without reading the text.
  [[nodiscard]] DbResult<Statement> cached_static(const std::string& sql);

  std::int64_t changes() const noexcept { return sqlite3_changes64(db_); }
  bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

  // The connection's last error, as a DbError.
  DbError last_error() const;

  std::chrono::steady_clock::time_point opened_at() const noexcept { return opened_at_; }

 private:
  explicit Connection(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}

  sqlite3* db_;
  std::chrono::steady_clock::time_point opened_at_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;                // owns the statements
  std::unordered_map<const std::string*, sqlite3_stmt*> static_cache_;  // those of cache_
};

// A transaction on one connection, rolled back on destruction unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock now (waiting up to the busy timeout), so that the
  // statements inside never fail for a busy database.
  [[nodiscard]] static DbResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  [[nodiscard]] DbResult<void> commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace quillbeck::store
