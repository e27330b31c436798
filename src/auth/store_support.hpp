#pragma once
// Small helpers shared by the auth stores (sessions, users, teams): the stored time form, the
// unique-constraint test and a single-statement runner. Internal to the auth component.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::auth::detail {

// The stored form: UTC, "+00:00", as many fraction digits as the value needs.
inline std::string db_time(core::UtcTime t) { return core::format_rfc3339(t); }

// A stored time read back (any RFC 3339 text, converted to UTC); `what` names the column.
store::DbResult<core::UtcTime> parse_db_time(std::string_view text, std::string_view what);

// SQLite refused a write because of a UNIQUE constraint.
bool is_unique_violation(const store::DbError& e);

using Param = std::variant<std::int64_t, std::string_view>;

// Runs one statement that returns no rows with the given positional parameters; returns the
// number of rows it changed.
store::DbResult<std::int64_t> execute(const store::Pool& pool, const std::string& sql,
                                      std::initializer_list<Param> params);

}  // namespace quillbeck::auth::detail
