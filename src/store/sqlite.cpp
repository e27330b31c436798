/*
 * Opens SQLite connections, lends out prepared statements and guards transactions, turning
 * SQLite's result codes into DbError values. A Connection owns the database handle and a cache of
 * statements; a Statement either finalizes its own handle or, when cached, only resets it for the
 * next borrower. Callers bind, step and then read columns, and a failed bind surfaces at the next
 * step(). Statements borrowed from the cache must be gone before their Connection is destroyed.
 */
#include "store/sqlite.hpp"

#include <utility>

namespace quillbeck::store {
namespace {

DbError sqlite_error(sqlite3* db, int code) {
  // The handle is null when sqlite3_open_v2 could not allocate one; then only the code can supply
  // a text.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // sqlite3_errmsg can describe a later call on a shared handle; fall back to the code's text.
  std::string text = msg ? msg : sqlite3_errstr(code);
  // "not an error" is SQLite's text for SQLITE_OK, so the handle holds no record of this failure.
  if (text == "not an error") text = sqlite3_errstr(code);
  return DbError{DbErrorKind::kSqlite, code, std::move(text)};
}

}  // namespace

bool is_row_error(const DbError& e) noexcept {
  if (e.kind != DbErrorKind::kSqlite) return false;
  // Extended codes keep the primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067
  // (0x813), and 0x813 & 0xff is 19, SQLITE_CONSTRAINT.
  switch (e.code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return true;
    default:
      return false;
  }
}

// ---- Statement ------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  // The statement held so far is released first, so self-assignment must be skipped or it would
  // release the handle it keeps. The source ends up null and its destructor does nothing.
  if (this != &o) {
    this->~Statement();
    stmt_ = std::exchange(o.stmt_, nullptr);
    cached_ = o.cached_;
    clean_ = o.clean_;
    bind_error_ = o.bind_error_;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    if (clean_) return;  // already reset by reset()
    // Clearing drops the pointers left by bind_view(), whose texts may not outlive this borrower.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  bound(rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  // A view whose data pointer is null binds NULL, not the empty text.
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  bound(rc);
  return *this;
}

Statement& Statement::bind_view(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  bound(rc);
  return *this;
}

Statement& Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  bound(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  bound(rc);
  return *this;
}

DbError Statement::error() const {
  return sqlite_error(sqlite3_db_handle(stmt_), sqlite3_extended_errcode(sqlite3_db_handle(stmt_)));
}

DbResult<bool> Statement::step() {
  // The first failed binding blocks stepping until reset(), so the SQL does not run with a
  // parameter missing.
  if (bind_error_ != SQLITE_OK) {
    return core::Err(DbError{DbErrorKind::kSqlite, bind_error_,
                             std::string("bind parameter: ") + sqlite3_errstr(bind_error_)});
  }
  // Cleared before stepping, so that the destructor resets the statement even when the step fails.
  clean_ = false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = error();
  err.code = rc;
  sqlite3_reset(stmt_);  // leave the statement reusable; the error text is already taken
  return core::Err(std::move(err));
}

// Rows are discarded. Stepping on to SQLITE_DONE matters because an autocommit write commits only
// when its statement finishes.
DbResult<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return core::Err(std::move(r).error());
    if (!*r) return core::Ok{};
  }
}

// Column reads need a current row, that is, a step() that returned true. SQLite leaves the type
// undefined once a value has been converted, so the opt_ readers ask this first.
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
  // The text call may convert the value to UTF-8, so the byte count is taken after it. The
  // explicit length keeps embedded NUL bytes.
  const auto* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::text_view(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::blob(int col) const {
  // SQLite also returns null for a zero-length BLOB, so NULL and empty both read as an empty
  // string.
  const void* p = sqlite3_column_blob(stmt_, col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

void Statement::reset() {
  // The result is ignored because it only repeats a failure step() has reported. Bindings survive
  // a reset, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
  clean_ = true;
}

// ---- Connection -----------------------------------------------------------------------------

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, Options opts) {
  const std::string ctx = "open database " + path;
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, which relies on one thread using it at a
  // time.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle: its message is read first, then it is closed.
    auto err = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return core::Err(std::move(err).context(ctx));
  }
  // From here on the unique_ptr closes the database on every early return.
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(opts.busy_timeout.count()));

  // SQLite silently falls back to read-only when the file cannot be opened for writing; a store
  // that cannot write must not start.
  if (sqlite3_db_readonly(db, "main") == 1) {
    return core::Err(
        DbError{DbErrorKind::kSqlite, SQLITE_READONLY, ctx + ": the database file is read-only"});
  }
  // The first statement reads the header: a file that is not a database fails here.
  auto mode = conn->prepare("PRAGMA journal_mode=WAL");
  if (!mode) return core::Err(std::move(mode).error().context(ctx));
  auto row = mode->step();
  if (!row) return core::Err(std::move(row).error().context(ctx));
  std::string got = *row ? mode->text(0) : std::string();
  mode = Statement();
  if (got != "wal") {
    return core::Err(
        DbError{DbErrorKind::kSqlite, SQLITE_ERROR,
                ctx + ": cannot switch to WAL journal (journal mode is \"" + got + "\")"});
  }
  // WAL mode is kept in the file, but these two settings belong to the connection and are needed
  // on each open.
  auto set = conn->exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  if (!set) return core::Err(std::move(set).error().context(ctx));
  return conn;
}

// static_cache_ holds the same handles, so walking it as well would finalize them twice. With
// sqlite3_close_v2, an uncached Statement still alive delays the real close until it is finalized.
Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

DbError Connection::last_error() const { return sqlite_error(db_, sqlite3_extended_errcode(db_)); }

DbResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return core::Ok{};
  DbError err{DbErrorKind::kSqlite, sqlite3_extended_errcode(db_),
              msg ? std::string(msg) : std::string(sqlite3_errstr(rc))};
  sqlite3_free(msg);
  return core::Err(std::move(err));
}

// Only the first statement in `sql` is compiled; the null tail argument means text after it is
// ignored.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return core::Err(sqlite_error(db_, rc));
  return Statement(stmt, false);
}

// Statements for the same text share one handle, so a borrower must finish before that text is
// borrowed again. A failed compile is not stored, and the next call tries anew.
DbResult<Statement> Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return core::Err(sqlite_error(db_, rc));
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(it->second, true);
}

DbResult<Statement> Connection::cached_static(const std::string& sql) {
  if (auto it = static_cache_.find(&sql); it != static_cache_.end()) {
    return Statement(it->second, true);
  }
  auto st = cached(sql);
  // Only a second way to find the handle; cache_ remains its owner.
  if (st) static_cache_.emplace(&sql, st->native());
  return st;
}

// ---- Transaction ----------------------------------------------------------------------------

DbResult<Transaction> Transaction::begin(Connection& conn) {
  auto r = conn.exec("BEGIN IMMEDIATE");
  if (!r) return core::Err(std::move(r).error());
  return Transaction(&conn);
}

DbResult<void> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (!r) return r;  // still open: the destructor rolls it back
  // Disarms the destructor. commit() must not be called again after this, as it uses conn_
  // unchecked.
  conn_ = nullptr;
  return core::Ok{};
}

Transaction::~Transaction() {
  // SQLite rolls back by itself on some errors, such as a full disk, and a ROLLBACK would then
  // fail; hence the autocommit check.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

}  // namespace quillbeck::store
