/*
 * Turns stored text into times, classifies constraint errors and runs single statements for the
 * auth stores.
 */
#include "auth/store_support.hpp"

#include <sqlite3.h>

#include <chrono>
#include <limits>

namespace quillbeck::auth::detail {

store::DbResult<core::UtcTime> parse_db_time(std::string_view text, std::string_view what) {
  auto t = core::parse_rfc3339(text);
  if (!t) {
    return core::Err(store::DbError{store::DbErrorKind::kParse, 0,
                                    std::string(what) + ": " + t.error().message});
  }
  return *t;
}

// The codes are SQLite's extended ones, so a foreign key failure, which has a different extended
// code, gives false.
bool is_unique_violation(const store::DbError& e) {
  return e.kind == store::DbErrorKind::kSqlite &&
         (e.code == SQLITE_CONSTRAINT_UNIQUE || e.code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Text parameters are views, so the caller's strings must live until this returns; temporaries
// written in the call itself do.
store::DbResult<std::int64_t> execute(const store::Pool& pool, const std::string& sql,
                                      std::initializer_list<Param> params) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(sql);
  if (!st) return core::Err(std::move(st).error());
  // SQLite numbers its parameters from 1, so the first list entry fills ?1.
  int i = 1;
  for (const auto& p : params) {
    std::visit([&](const auto& v) { st->bind(i, v); }, p);
    ++i;
  }
  if (auto r = st->run(); !r) return core::Err(std::move(r).error());
  // The count belongs to the connection, so it is read while this call still holds it.
  return (*conn)->changes();
}

}  // namespace quillbeck::auth::detail
