#include "store/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

namespace quillbeck::store {

using Clock = std::chrono::steady_clock;

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(std::string path, PoolOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {}

  ~PoolCore() = default;

  const std::string& path() const noexcept { return path_; }
  const PoolOptions& options() const noexcept { return opts_; }

  DbResult<std::unique_ptr<Connection>> open_connection() {
    auto c = Connection::open(path_, Connection::Options{opts_.busy_timeout});
    if (!c) return c;
    // Checkpoints move the WAL back into the database file. One that runs beside a writer never
    // catches up with its commits, so the log never starts over and its file grows without
    // bound; here the connection whose commit takes the WAL past the threshold checkpoints right
    // after that commit, between its own writes, so the next write restarts the log. A log that
    // grew while readers held it back is cut back to the size limit when it restarts.
    sqlite3_wal_hook((*c)->handle(), &PoolCore::wal_hook, this);
    if (auto set = (*c)->exec(kJournalSizeLimit); !set) return core::Err(std::move(set).error());
    return c;
  }

  // Called by SQLite after each commit, with the write lock released, with the number of frames
  // in the WAL. A passive checkpoint waits for nobody: frames a reader still needs stay in the
  // log until a later one. While readers overlap without pause (the panel and the SDK reading
  // beside a busy writer) that is always so: the log starts over only at a write that finds it
  // wholly checkpointed and no reader in it, and that moment never comes. So when a passive
  // checkpoint leaves frames behind, a restart is arranged (`pause_borrowers`). One that does not
  // come off (a long report still reading) is tried again only after another threshold's worth
  // of frames.
  static int wal_hook(void* self, sqlite3* db, const char* schema, int pages) {
    auto& core = *static_cast<PoolCore*>(self);
    if (core.restart_ready_.exchange(false, std::memory_order_acq_rel)) {
      core.restart_log(db, kRestartWait);
      core.resume();
      return SQLITE_OK;
    }
    if (pages < kCheckpointPages) {
      core.restart_at_.store(kCheckpointPages, std::memory_order_relaxed);
      return SQLITE_OK;
    }
    int log = 0;
    int moved = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &moved);
    if (rc != SQLITE_OK || moved == log) return SQLITE_OK;
    int due = core.restart_at_.load(std::memory_order_relaxed);
    if (pages < due || !core.restart_at_.compare_exchange_strong(due, pages + kCheckpointPages,
                                                                 std::memory_order_relaxed)) {
      return SQLITE_OK;
    }
    core.pause_borrowers(db);
    return SQLITE_OK;
  }

  // Starts a log restart: ordinary borrowers arriving now wait (at most kPauseWait) while those
  // already out finish, so that no reader is left on an old snapshot (`back_from_borrow`). With
  // none out, `db` (the committing connection) restarts the log at once.
  void pause_borrowers(sqlite3* db) {
    {
      std::lock_guard lock(mu_);
      if (paused_) return;
      paused_ = true;
      pause_until_ = Clock::now() + kPauseWait;
      if (ordinary_out_ > 0) return;
    }
    restart_log(db, kRestartWait);
    resume();
  }

  // An ordinary borrower is back (`db` its connection, or null when it has none to offer). When
  // it is the last one a restart waits for, no reader is left on an old snapshot: the log is
  // checkpointed for a restart now if the write lock is free, else by the writer right after its
  // commit (a checkpoint that waited for the lock would rarely get it between the writer's
  // transactions).
  void back_from_borrow(sqlite3* db) {
    {
      std::lock_guard lock(mu_);
      --ordinary_out_;
      if (!paused_ || ordinary_out_ > 0 || restarting_) return;
      restarting_ = true;
    }
    if (db != nullptr && restart_log(db, std::chrono::milliseconds(0))) {
      resume();
    } else {
      restart_ready_.store(true, std::memory_order_release);
    }
  }

  // A restarting checkpoint: waits up to `wait` for the write lock, checkpoints the whole log and
  // leaves it for the next write to start over. Whether it did.
  bool restart_log(sqlite3* db, std::chrono::milliseconds wait) {
    sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
    const int rc =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(opts_.busy_timeout.count()));
    return rc == SQLITE_OK;
  }

  // Ends a restart, done or given up: borrowers go on.
  void resume() {
    std::lock_guard lock(mu_);
    end_pause_locked();
  }
  void end_pause_locked() {
    paused_ = false;
    restarting_ = false;
    restart_ready_.store(false, std::memory_order_relaxed);
    resumed_.notify_all();
  }

  // Adds a freshly opened connection as idle (the first one, at open time).
  void add_idle(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu_);
    ++open_;
    idle_.push_back(Idle{std::move(c), Clock::now()});
  }

  DbResult<PooledConnection> acquire(Borrower who) {
    const auto deadline = Clock::now() + opts_.acquire_timeout;
    std::vector<std::unique_ptr<Connection>> to_close;
    std::unique_lock lock(mu_);
    if (who == Borrower::kOrdinary) {
      // A pending log restart holds newcomers back until those out are back, or it gives up.
      while (paused_) {
        if (resumed_.wait_until(lock, pause_until_) == std::cv_status::timeout && paused_ &&
            Clock::now() >= pause_until_) {
          end_pause_locked();  // the restart gives up: one out is still busy
        }
      }
      ++ordinary_out_;
    }
    reap_locked(to_close);
    std::unique_ptr<Connection> conn;
    bool may_open = false;
    if (waiters_.empty() && !idle_.empty()) {
      conn = std::move(idle_.back().conn);  // the most recently used one
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < opts_.max_connections) {
      ++open_;
      may_open = true;
    } else {
      Waiter w;
      waiters_.push_back(&w);
      if (!w.cv.wait_until(lock, deadline, [&] { return w.ready; })) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
        lock.unlock();
        to_close.clear();
        if (who == Borrower::kOrdinary) back_from_borrow(nullptr);
        return core::Err(DbError{DbErrorKind::kPoolTimeout, 0,
                                 "pool timed out while waiting for an open connection"});
      }
      conn = std::move(w.conn);
      may_open = w.may_open;
    }
    lock.unlock();
    to_close.clear();

    // Check before handing out: a connection left inside a transaction, or past its lifetime,
    // is replaced by a fresh one in the same slot.
    if (conn && (conn->in_transaction() || expired(*conn))) {
      if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
      if (conn->in_transaction() || expired(*conn)) {
        conn.reset();
        may_open = true;
      }
    }
    if (may_open) {
      auto opened = open_connection();
      if (!opened) {
        give_up_slot();
        if (who == Borrower::kOrdinary) back_from_borrow(nullptr);
        return core::Err(std::move(opened).error());
      }
      conn = std::move(*opened);
    }
    return PooledConnection(shared_from_this(), std::move(conn), who);
  }

  void release(std::unique_ptr<Connection> conn, bool discard, Borrower who) {
    if (!discard && conn->in_transaction()) {
      (void)conn->exec("ROLLBACK");
      discard = conn->in_transaction();
    }
    if (who == Borrower::kOrdinary) back_from_borrow(discard ? nullptr : conn->handle());
    if (discard || expired(*conn)) {
      conn.reset();  // closed outside the lock
      give_up_slot();
      return;
    }
    std::vector<std::unique_ptr<Connection>> to_close;
    std::lock_guard lock(mu_);
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->ready = true;
      w->cv.notify_one();
      return;
    }
    idle_.push_back(Idle{std::move(conn), Clock::now()});
    reap_locked(to_close);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;
    bool may_open = false;
    bool ready = false;
  };
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  bool expired(const Connection& c) const {
    return Clock::now() - c.opened_at() >= opts_.max_lifetime;
  }

  // A slot was freed (a connection closed, or an open failed): the first waiter may open one.
  void give_up_slot() {
    std::lock_guard lock(mu_);
    --open_;
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      ++open_;
      w->may_open = true;
      w->ready = true;
      w->cv.notify_one();
    }
  }

  // Moves idle connections past their idle timeout or lifetime to `out` (closed by the caller
  // after the lock is released).
  void reap_locked(std::vector<std::unique_ptr<Connection>>& out) {
    const auto now = Clock::now();
    auto keep = std::remove_if(idle_.begin(), idle_.end(), [&](Idle& i) {
      bool old =
          now - i.since >= opts_.idle_timeout || now - i.conn->opened_at() >= opts_.max_lifetime;
      if (old) out.push_back(std::move(i.conn));
      return old;
    });
    open_ -= static_cast<std::size_t>(idle_.end() - keep);
    idle_.erase(keep, idle_.end());
  }

  // The checkpoint threshold, in WAL pages (16 MB at 4 KB pages): fewer checkpoints, each writing
  // a page that many commits rewrote only once.
  static constexpr int kCheckpointPages = 4000;
  // The size a restarted WAL file is cut back to: above what the threshold lets it reach.
  static constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=20971520";
  // How long new borrowers wait for a log restart, and how long its checkpoint waits for the
  // writer's transaction in progress.
  static constexpr std::chrono::milliseconds kPauseWait{1'000};
  static constexpr std::chrono::milliseconds kRestartWait{100};

  const std::string path_;
  const PoolOptions opts_;
  mutable std::mutex mu_;  // guards open_, idle_, waiters_
  std::size_t open_ = 0;   // connections that exist or are being opened
  std::vector<Idle> idle_;
  std::deque<Waiter*> waiters_;
  // Log restarts (see wal_hook), guarded by mu_ but the atomics.
  std::size_t ordinary_out_ = 0;            // ordinary borrowers out now (and being served)
  bool paused_ = false;                     // a restart waits for them; newcomers wait
  bool restarting_ = false;                 // all are back: the log is being checkpointed
  std::atomic<bool> restart_ready_{false};  // the writer's next commit checkpoints it
  Clock::time_point pause_until_;
  std::condition_variable resumed_;
  std::atomic<int> restart_at_{kCheckpointPages};  // WAL frames at which the next may be tried
};

PooledConnection::~PooledConnection() {
  if (core_ && conn_) core_->release(std::move(conn_), discard_, who_);
}

const std::string& Pool::path() const noexcept { return core_->path(); }

DbResult<PooledConnection> Pool::acquire() const { return core_->acquire(Borrower::kOrdinary); }
DbResult<PooledConnection> Pool::acquire_writer() const {
  return core_->acquire(Borrower::kWriter);
}

std::size_t Pool::size() const { return core_->size(); }
std::size_t Pool::waiting() const { return core_->waiting(); }

store::BlockingPool& Pool::blocking() const noexcept { return *core_->options().blocking; }

namespace {

// The database holds the panel's session ids and password hashes, so it is the owner's alone: a
// new file is created without group or other bits, and an older file and its log files lose
// theirs (SQLite gives the log files it creates the main file's bits). Failures are left to the
// open that follows, which reports them.
void keep_to_owner(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path.string() + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::chmod(file.c_str(), st.st_mode & 0700);
    }
  }
}

}  // namespace

DbResult<Pool> open_pool(const std::filesystem::path& path, PoolOptions opts) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (!path.empty() && path != ":memory:") keep_to_owner(path);
  if (!opts.blocking) {
    opts.blocking = std::make_shared<store::BlockingPool>(opts.max_connections, "qb-sqlite");
  }
  if (opts.max_connections == 0) opts.max_connections = 1;
  auto core = std::make_shared<PoolCore>(path.string(), std::move(opts));
  auto first = core->open_connection();
  if (!first) return core::Err(std::move(first).error());
  core->add_idle(std::move(*first));
  return Pool(std::move(core));
}

}  // namespace quillbeck::store
