#pragma once
// The schema of `quillbeck.db`, as ten forward migrations applied at start-up.
//
// Each migration's checksum is the SHA-384 of its SQL text exactly as written in
// migrations.cpp: once a database has been created, the texts must never change, and a database
// whose bookkeeping disagrees with them (changed checksum, unknown version, failed migration) is
// refused.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::store::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// All migrations, in ascending version order.
extern const std::array<Migration, 10> kMigrations;

// The bookkeeping table: one row per applied migration.
inline constexpr std::string_view kBookkeepingTable = "_quillbeck_migrations";

// SHA-384 of a migration's SQL text (48 bytes).
std::string checksum(std::string_view sql);

// Applies every migration of `kMigrations` not yet applied, in version order, each in its own
// transaction; fails without changing anything when the applied ones do not match.
[[nodiscard]] DbResult<void> run_migrations(const Pool& pool);

// The same over a chosen list (a prefix of kMigrations in tests, to build an older database).
[[nodiscard]] DbResult<void> run_migrations(const Pool& pool, std::span<const Migration> list);

}  // namespace quillbeck::store::migrations
