#include "store/pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "store/test_support.hpp"

namespace quillbeck::store {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(PoolTest, OpensNewFileInMissingDirectoryWithConnectionSettings) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "quillbeck.db";
  auto pool = open_pool(path);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(pool->connection_string(), "sqlite://" + path.string());
  EXPECT_EQ(pool->size(), 1u);  // the first connection is made at once
  EXPECT_EQ(testing::query_text(*pool, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::query_int(*pool, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(testing::query_int(*pool, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(testing::query_int(*pool, "PRAGMA busy_timeout"), 5000);
}

// The database and its log files are the owner's alone, whatever the file-creation mask: a new
// file is made so, and an older one loses its group and other bits (but gains nothing).
TEST(PoolTest, KeepsTheDatabaseToItsOwner) {
  TempDir dir;
  const auto path = dir.path() / "quillbeck.db";
  const mode_t old_mask = ::umask(022);
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;  // 01000: missing
  };
  {
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().message;
    testing::exec_ok(*pool, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  }
  ::chmod(path.c_str(), 0644);
  {
    std::ofstream wal(path.string() + "-wal");  // a stale empty log, as a crash can leave
  }
  ::chmod((path.string() + "-wal").c_str(), 0666);
  {
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(testing::query_int(*pool, "SELECT x FROM t"), 1);
  }
  ::chmod(path.c_str(), 0444);
  (void)open_pool(path);  // refused as read-only (as the owner, unless root)
  EXPECT_EQ(mode_of(path), 0400u);
  ::umask(old_mask);
}

TEST(PoolTest, RefusesFilesItCannotUse) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage.db";
  {
    std::ofstream f(garbage);
    f << std::string(8192, 'x');
  }
  auto bad = open_pool(garbage);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find(garbage.string()), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("not a database"), std::string::npos) << bad.error().message;

  const auto a_dir = dir.path() / "is-a-directory";
  std::filesystem::create_directories(a_dir);
  auto dir_open = open_pool(a_dir);
  ASSERT_FALSE(dir_open);
  EXPECT_NE(dir_open.error().message.find(a_dir.string()), std::string::npos);
}

TEST(PoolTest, RefusesDatabaseLockedElsewhere) {
  TempDir dir;
  const auto path = dir.db();
  // Another holder takes an exclusive lock on a rollback-journal database (what another
  // process running a long exclusive transaction looks like).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  PoolOptions opts;
  opts.busy_timeout = 100ms;
  auto pool = open_pool(path, opts);
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message.find(path.string()), std::string::npos) << pool.error().message;
  EXPECT_NE(pool.error().message.find("locked"), std::string::npos) << pool.error().message;
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(open_pool(path, opts));  // usable once released
}

TEST(PoolTest, RefusesReadOnlyDatabase) {
  TempDir dir;
  const auto path = dir.db();
  ASSERT_TRUE(open_pool(path));
  // Root can write any file, so the check runs in a child that drops to an unprivileged user.
  if (geteuid() != 0) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    auto r = open_pool(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("read-only"), std::string::npos) << r.error().message;
    return;
  }
  // The directory and file can be read, not written, by the other user.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_read);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto r = open_pool(path);
    std::string msg = r ? std::string("opened") : r.error().message;
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(r ? 1 : 0);
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
  EXPECT_NE(msg.find(path.string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("read-only"), std::string::npos) << msg;
}

TEST(PoolTest, AtMostMaxConnectionsAndAcquireTimesOut) {
  TempDir dir;
  PoolOptions opts;
  opts.max_connections = 3;
  opts.acquire_timeout = 50ms;
  auto pool = open_pool(dir.db(), opts);
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = pool->acquire();
    ASSERT_TRUE(c) << c.error().message;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->size(), 3u);
  auto fourth = pool->acquire();
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().kind, DbErrorKind::kPoolTimeout);
  EXPECT_EQ(pool->waiting(), 0u);
  held.pop_back();
  EXPECT_TRUE(pool->acquire());
  EXPECT_EQ(pool->size(), 3u);
}

TEST(PoolTest, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  PoolOptions opts;
  opts.max_connections = 1;
  auto pool = open_pool(dir.db(), opts);
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto c = pool->acquire();
      ASSERT_TRUE(c) << c.error().message;
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each waiter is queued before the next one starts.
    while (pool->waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  { auto release = std::move(*held); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(PoolTest, ReturnedConnectionsAreCheckedAndAged) {
  TempDir dir;
  {
    PoolOptions opts;
    opts.max_connections = 1;
    auto pool = open_pool(dir.db(), opts);
    ASSERT_TRUE(pool);
    {
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->exec("BEGIN"));  // a borrower that forgets its transaction
    }
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->in_transaction());
  }
  {
    PoolOptions opts;
    opts.idle_timeout = 0ms;  // every idle connection is closed at once
    auto pool = open_pool(dir.db(), opts);
    ASSERT_TRUE(pool);
    { auto c = pool->acquire(); }
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_TRUE(pool->acquire());  // and reopened on demand
  }
  {
    PoolOptions opts;
    opts.max_lifetime = 0ms;  // every connection is replaced before it is handed out
    auto pool = open_pool(dir.db(), opts);
    ASSERT_TRUE(pool);
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    EXPECT_GE((*c)->opened_at(), std::chrono::steady_clock::now() - 10s);
    EXPECT_EQ(pool->size(), 1u);
    c->discard();
  }
}

TEST(PoolTest, ManyThreadsShareTheConnections) {
  TempDir dir;
  auto pool = open_pool(dir.db());
  ASSERT_TRUE(pool);
  testing::exec_ok(*pool, "CREATE TABLE n (v INTEGER)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto c = pool->acquire();
        if (!c || !(*c)->exec("INSERT INTO n VALUES (1)")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(testing::query_int(*pool, "SELECT count(*) FROM n"), 320);
  EXPECT_LE(pool->size(), 8u);
}

// Each case writes two rows inside one transaction and then ends in its own way.
TEST(PoolTest, TransactionCommitsAllOrNothing) {
  TempDir dir;
  auto pool = open_pool(dir.db());
  ASSERT_TRUE(pool);
  testing::exec_ok(*pool, "CREATE TABLE t (v INTEGER PRIMARY KEY)");
  auto two_rows = [](Connection& c, int first) -> DbResult<void> {
    if (auto r = c.exec("INSERT INTO t VALUES (" + std::to_string(first) + ")"); !r) return r;
    return c.exec("INSERT INTO t VALUES (" + std::to_string(first + 1) + ")");
  };
  // Success: both rows stay, and the value of the function comes back.
  auto ok = pool->transaction_blocking([&](Connection& c) -> DbResult<int> {
    if (auto r = two_rows(c, 1); !r) return core::Err(std::move(r).error());
    return 7;
  });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, 7);
  // An error result rolls back the rows written before it.
  auto failed = pool->transaction_blocking([&](Connection& c) -> DbResult<void> {
    if (auto r = two_rows(c, 10); !r) return r;
    return c.exec("INSERT INTO t VALUES (1)");  // duplicate key
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_row_error(failed.error())) << failed.error().message;
  // An exception rolls back too, and reaches the caller.
  EXPECT_THROW((void)pool->transaction_blocking([&](Connection& c) -> DbResult<void> {
    (void)two_rows(c, 20);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The awaitable form runs on the blocking pool.
  auto async = testing::sync(pool->transaction([&](Connection& c) { return two_rows(c, 30); }));
  EXPECT_TRUE(async);
  EXPECT_EQ(testing::query_text(*pool, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"),
            "1,2,30,31");
  // No connection was left inside a transaction.
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
}

// Writes batches of 64 rows of 500 bytes, one transaction each, as the audit writer does under
// load (borrowing as the writer), noting the largest the log file grew to and the commits that
// were held up.
struct BatchWriter {
  Pool& pool;
  std::filesystem::path wal;
  int next = 0;
  std::uintmax_t largest = 0;
  int held_up = 0;  // commits that took 100 ms or more

  void write(int batches) {
    for (int b = 0; b < batches; ++b) {
      const auto start = std::chrono::steady_clock::now();
      auto conn = pool.acquire_writer();
      ASSERT_TRUE(conn) << conn.error().message;
      auto tx = Transaction::begin(**conn);
      ASSERT_TRUE(tx) << tx.error().message;
      auto st = (*conn)->cached("INSERT INTO t VALUES (?, ?)");
      ASSERT_TRUE(st) << st.error().message;
      for (int i = 0; i < 64; ++i) {
        st->bind(1, static_cast<std::int64_t>(next++)).bind(2, std::string(500, 'x'));
        ASSERT_TRUE(st->run());
        st->reset();
      }
      ASSERT_TRUE(tx->commit());
      if (std::chrono::steady_clock::now() - start >= 100ms) ++held_up;
      largest = std::max(largest, std::filesystem::file_size(wal));
    }
  }
};

// One writer committing without pause: the log must start over now and then, so its file stays
// near the checkpoint threshold instead of growing with every commit. A reader holding a snapshot
// in between only delays that, and holds the writer up only now and then, not at every commit.
TEST(PoolTest, WalStaysBoundedUnderSustainedWrites) {
  TempDir dir;
  auto pool = open_pool(dir.db());
  ASSERT_TRUE(pool);
  testing::exec_ok(*pool, "CREATE TABLE t (v INTEGER PRIMARY KEY, pad TEXT NOT NULL)");
  BatchWriter w{*pool, dir.db().string() + "-wal"};
  constexpr std::uintmax_t kBound = 24u << 20;  // the threshold of 16 MB and a margin
  w.write(5000);                                // about 150 MB of log without restarts
  EXPECT_LT(w.largest, kBound);
  {
    // A long read keeps the log from restarting while it lasts; afterwards the file is cut back.
    auto reader = pool->acquire();
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->exec("BEGIN; SELECT count(*) FROM t;"));
    w.held_up = 0;
    w.write(1200);  // about 40 MB of log: a few tries to restart it, each waiting in vain
    EXPECT_LE(w.held_up, 3);
    // A restart now waits for that reader; a newcomer (here its own thread) waits a second at
    // most, then goes on.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool->acquire());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    ASSERT_TRUE((*reader)->exec("COMMIT"));
  }
  w.write(2000);
  EXPECT_LT(std::filesystem::file_size(w.wal), kBound);
  EXPECT_EQ(testing::query_text(*pool, "SELECT count(*) FROM t"), std::to_string(w.next));
}

// Readers that overlap without pause (the panel and the SDK reading while the audit writer
// writes): there is never a moment without a reader on an older snapshot, so a checkpoint that
// waits for nobody never lets the log start over. The log must stay bounded all the same, short
// reads or long ones: it grows by what is written while the last reads finish (a lot here, where
// the writer writes about 100 MB a second).
TEST(PoolTest, WalStaysBoundedUnderOverlappingReaders) {
  struct Case {
    std::chrono::milliseconds hold;
    std::uintmax_t bound;
  };
  for (const auto [hold, bound] : {Case{3ms, 48u << 20}, Case{150ms, 96u << 20}}) {
    SCOPED_TRACE(std::to_string(hold.count()) + " ms reads");
    TempDir dir;
    auto pool = open_pool(dir.db());
    ASSERT_TRUE(pool);
    testing::exec_ok(*pool, "CREATE TABLE t (v INTEGER PRIMARY KEY, pad TEXT NOT NULL)");
    std::atomic<bool> stop{false};
    auto reader = [&](std::chrono::milliseconds offset) {
      std::this_thread::sleep_for(offset);  // the readers take turns: one is always reading
      while (!stop.load()) {
        auto c = pool->acquire();
        if (!c) continue;
        if (!(*c)->exec("BEGIN; SELECT max(v) FROM t;")) continue;
        std::this_thread::sleep_for(hold);
        (void)(*c)->exec("COMMIT");
      }
    };
    std::thread r1(reader, 0ms), r2(reader, hold / 2);
    BatchWriter w{*pool, dir.db().string() + "-wal"};
    w.write(5000);
    stop = true;
    r1.join();
    r2.join();
    EXPECT_LT(w.largest, bound) << "the log reached " << (w.largest >> 20) << " MB";
  }
}

TEST(PoolTest, RowErrorsAreToldFromDatabaseWideOnes) {
  struct Case {
    DbError error;
    bool row;
  };
  for (const auto& c : {
           Case{{DbErrorKind::kSqlite, SQLITE_CONSTRAINT_UNIQUE, "unique"}, true},
           Case{{DbErrorKind::kSqlite, SQLITE_CONSTRAINT_TRIGGER, "trigger"}, true},
           Case{{DbErrorKind::kSqlite, SQLITE_TOOBIG, "too big"}, true},
           Case{{DbErrorKind::kSqlite, SQLITE_FULL, "full"}, false},
           Case{{DbErrorKind::kSqlite, SQLITE_IOERR_WRITE, "io"}, false},
           Case{{DbErrorKind::kSqlite, SQLITE_BUSY_SNAPSHOT, "busy"}, false},
           Case{{DbErrorKind::kSqlite, SQLITE_LOCKED, "locked"}, false},
           Case{{DbErrorKind::kPoolTimeout, 0, "pool"}, false},
       }) {
    EXPECT_EQ(is_row_error(c.error), c.row) << c.error.message;
  }
}

}  // namespace
}  // namespace quillbeck::store
