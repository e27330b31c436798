#pragma once
// Pool: the daemon's one set of connections to `quillbeck.db`.
//
// Up to 8 connections, opened on demand; a borrower that finds none free waits, first come first
// served, up to the acquire timeout (30 s). A connection unused for 600 s or older than 1800 s is
// closed and replaced as needed; before a connection is handed out it is checked (no transaction
// left open). Every connection has WAL, synchronous NORMAL, foreign keys and a 5 s busy timeout.
// A commit that takes the WAL past its threshold is followed, on the same connection, by a
// passive checkpoint. When readers held that one back (readers that overlap without pause never
// leave a moment for the log to start over), a restart is arranged: new borrowers wait, at most
// a second, for those already out to come back; then the log is checkpointed whole, so that the
// next write starts it over. The audit writer borrows with `acquire_writer` and never waits on
// that. So the log and its file stay bounded under sustained writes beside busy readers.
//
// Pool is a cheap handle: copies share the connections. `acquire` blocks, so it is called from
// the blocking pool (`co_await pool.run(fn)`), never on an I/O thread. Thread-safe.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "store/blocking_pool.hpp"
#include "store/db_error.hpp"
#include "store/sqlite.hpp"

namespace quillbeck::store {

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};
  // Where `Pool::run` executes; when null the pool makes its own with one thread per connection.
  std::shared_ptr<store::BlockingPool> blocking;
};

class PoolCore;

// Who borrows: ordinary borrowers wait while a log restart waits for them to come back; the main
// write path does not (it never holds a read open between its transactions).
enum class Borrower { kOrdinary, kWriter };

// A borrowed connection; it goes back to the pool when this is destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<PoolCore> core, std::unique_ptr<Connection> conn,
                   Borrower who)
      : core_(std::move(core)), conn_(std::move(conn)), who_(who) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  Connection& operator*() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_.get(); }
  // Closes the connection instead of returning it (after an error that leaves it unusable).
  void discard() noexcept { discard_ = true; }

 private:
  std::shared_ptr<PoolCore> core_;
  std::unique_ptr<Connection> conn_;
  Borrower who_ = Borrower::kOrdinary;
  bool discard_ = false;
};

class Pool {
 public:
  // The database path and the text "sqlite://" followed by it.
  const std::string& path() const noexcept;
  std::string connection_string() const { return "sqlite://" + path(); }

  // Borrows a connection, waiting up to the acquire timeout. Blocking.
  [[nodiscard]] DbResult<PooledConnection> acquire() const;
  // The same for the audit writer: never held back by a pending log restart.
  [[nodiscard]] DbResult<PooledConnection> acquire_writer() const;

  // Connections open now (borrowed or idle), for tests and diagnostics.
  std::size_t size() const;
  // Borrowers waiting for a connection now, for tests and diagnostics.
  std::size_t waiting() const;

  store::BlockingPool& blocking() const noexcept;

  // Runs `f` on the blocking pool and resumes the awaiting coroutine with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) const {
    return blocking().run(std::move(f));
  }

  // Runs `f(conn)` inside BEGIN IMMEDIATE ... COMMIT on one borrowed connection; `f` returns a
  // DbResult. An error result, a failed commit or an exception (rethrown) rolls the transaction
  // back, so either all of `f`'s writes are stored or none. Blocking: for code already on the
  // blocking pool.
  template <class F>
  std::invoke_result_t<F&, Connection&> transaction_blocking(F&& f) const {
    auto conn = acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto tx = Transaction::begin(**conn);
    if (!tx) return core::Err(std::move(tx).error());
    auto out = f(**conn);
    if (!out) return out;  // the transaction's destructor rolls back
    if (auto c = tx->commit(); !c) return core::Err(std::move(c).error());
    return out;
  }

  // The same on the blocking pool, resuming the awaiting coroutine with the result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> transaction(F f) const {
    auto job = [self = *this, f = std::move(f)]() mutable { return self.transaction_blocking(f); };
    return run(std::move(job));
  }

 private:
  friend DbResult<Pool> open_pool(const std::filesystem::path& path, PoolOptions opts);
  explicit Pool(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<PoolCore> core_;
};

// Opens the pool on the database file at `path`: creates the parent directory when missing
// (a failure there is left to the open to report), then opens the first connection at once.
// A file that is not a database, is read-only or stays locked fails with an error naming it.
[[nodiscard]] DbResult<Pool> open_pool(const std::filesystem::path& path, PoolOptions opts = {});

}  // namespace quillbeck::store
