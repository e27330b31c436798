/*
 * Gives store tests a migrated database on a real file, shortcuts for running SQL through its
 * pool, and a background io_context for coroutines. Failures are reported through gtest, so the
 * helpers return a fallback value instead of an error.
 */
#include "store/test_support.hpp"

namespace quillbeck::store::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qb-audit-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs this writable buffer.
  char* p = mkdtemp(tmpl.data());
  if (p) path_ = p;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> query_text(const Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return std::nullopt;
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << st.error().message << " in " << sql;
  if (!st) return std::nullopt;
  auto row = st->step();
  EXPECT_TRUE(row) << row.error().message << " in " << sql;
  if (!row || !*row) return std::nullopt;
  return st->opt_text(0);
}

std::int64_t query_int(const Pool& pool, const std::string& sql) {
  auto t = query_text(pool, sql);
  // No row, NULL and a failed query all give -1, the same as a stored -1.
  return t ? std::stoll(*t) : -1;
}

void exec_ok(const Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r) << r.error().message << " in " << sql;
}

// The pool stays empty when opening fails. It is declared after `dir`, so it is destroyed before
// the directory is removed.
MigratedDb::MigratedDb(PoolOptions opts) {
  auto p = open_pool(dir.db(), std::move(opts));
  EXPECT_TRUE(p) << p.error().message;
  if (!p) return;
  pool.emplace(std::move(*p));
  auto m = migrations::run_migrations(*pool);
  EXPECT_TRUE(m) << m.error().message;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Never destroyed, because a database thread may still be inside its post() into the context
// after the result it posted has been taken.
boost::asio::io_context& sync_context() {
  static boost::asio::io_context* const ctx = [] {
    auto* io = new boost::asio::io_context;
    std::thread([io] {
      // Without the guard, run() would return as soon as the context had no work, and later tasks
      // would hang.
      auto guard = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *ctx;
}

}  // namespace quillbeck::store::testing
