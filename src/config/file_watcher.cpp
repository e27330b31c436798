#include "config/file_watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quillbeck::config {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr const char* kFileWatcherTarget = "quillbeck_config::watcher";

// The directory is watched for the file appearing, going or being replaced, but not for writes:
// a data directory also holds the audit database, whose every write would otherwise wake the
// watcher. Writes to the file itself come from a second watch on the file.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MODIFY;

}  // namespace

std::string thread_name_fit(std::string_view name) { return std::string(name.substr(0, 15)); }

struct FileWatcher::State {
  Options opts;
  fs::path dir;      // canonical directory being watched
  std::string name;  // the file's name inside it
  fs::path path;     // dir / name
  int inotify_fd = -1;
  int stop_fd = -1;
  int watch = -1;       // the directory's watch descriptor; -1 while the watch is lost
  int file_watch = -1;  // the file's own (writes in place); -1 while there is no file
  std::thread thread;

  // Changes not yet covered by a reload: when the first and the last were seen.
  std::optional<Clock::time_point> first_change;
  Clock::time_point last_change;
  Clock::time_point next_rearm;  // while the watch is lost

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void run();
  // Reads and handles the events waiting on fd; false when the descriptor failed.
  bool drain(int fd);
  // `named`: the file the event names; empty for an event of the directory or the queue.
  void handle(const inotify_event& ev, std::string_view named, std::vector<std::string>& errors);
  void changed(Clock::time_point now);
  void lose_watch();
  void watch_file();
  void try_rearm(Clock::time_point now);
  int poll_timeout(Clock::time_point now) const;
  void report(std::vector<std::string> errors);
  void fire();
};

void FileWatcher::State::report(std::vector<std::string> errors) {
  if (errors.empty() || !opts.on_errors) return;
  try {
    opts.on_errors(errors);
  } catch (const std::exception& e) {
    core::logger(kFileWatcherTarget)->error("watcher error callback failed: {}", e.what());
  }
}

void FileWatcher::State::fire() {
  if (!opts.on_change) return;
  try {
    opts.on_change(path);
  } catch (const std::exception& e) {
    core::logger(kFileWatcherTarget)->error("watcher reload failed: {}", e.what());
  }
}

void FileWatcher::State::changed(Clock::time_point now) {
  if (!first_change) first_change = now;
  last_change = now;
}

void FileWatcher::State::lose_watch() {
  if (watch < 0) return;
  watch = -1;
  if (file_watch >= 0) ::inotify_rm_watch(inotify_fd, file_watch);
  file_watch = -1;
  next_rearm = Clock::now();
  core::logger(kFileWatcherTarget)->warn("watch of {} lost; watching it again once it exists",
                              core::debug_quoted(dir.string()));
}

// Watches whatever file the path names now. A file replaced by rename gets a new watch and the
// old file's is dropped; no file (not created yet, or removed) leaves none.
void FileWatcher::State::watch_file() {
  const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kFileMask);
  if (file_watch >= 0 && file_watch != wd) ::inotify_rm_watch(inotify_fd, file_watch);
  file_watch = wd < 0 ? -1 : wd;
}

void FileWatcher::State::try_rearm(Clock::time_point now) {
  if (watch >= 0 || now < next_rearm) return;
  watch = ::inotify_add_watch(inotify_fd, dir.c_str(), kDirMask);
  if (watch < 0) {
    next_rearm = now + kWatchRearmInterval;
    return;
  }
  watch_file();
  core::logger(kFileWatcherTarget)->info("watching {} again", core::debug_quoted(dir.string()));
  changed(now);  // the file may have changed meanwhile
}

void FileWatcher::State::handle(const inotify_event& ev, std::string_view named,
                                std::vector<std::string>& errors) {
  const auto now = Clock::now();
  if (ev.mask & IN_Q_OVERFLOW) {
    // Events were dropped, this file's among them perhaps: reload to be sure.
    errors.push_back("event queue overflow");
    changed(now);
    return;
  }
  if (file_watch >= 0 && ev.wd == file_watch) {
    if (ev.mask & IN_IGNORED) {
      file_watch = -1;  // the file is gone; the directory's events tell when it returns
    } else {
      changed(now);
    }
    return;
  }
  if (ev.wd != watch) return;  // a watch given up earlier
  if (ev.mask & IN_IGNORED) {
    errors.push_back("watch removed: " + dir.string() + " is gone");
    lose_watch();
    return;
  }
  if (ev.mask & IN_MOVE_SELF) {
    // The directory moved away; the path is what is watched, so give up the moved one.
    ::inotify_rm_watch(inotify_fd, watch);
    errors.push_back("watch removed: " + dir.string() + " was moved");
    lose_watch();
    return;
  }
  if (named != name) return;  // another file's event, or the directory's
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_file();
  changed(now);
}

bool FileWatcher::State::drain(int fd) {
  alignas(inotify_event) char buf[64 * 1024];
  ssize_t len = ::read(fd, buf, sizeof buf);
  if (len < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    report({"read inotify events: " + last_error().message()});
    return false;
  }
  std::vector<std::string> errors;
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    if (off + static_cast<ssize_t>(sizeof ev + ev.len) > len) break;
    // The name, if any, follows the record, NUL-padded to len bytes.
    const char* ev_name = buf + off + sizeof ev;
    off += static_cast<ssize_t>(sizeof ev + ev.len);
    handle(ev, std::string_view(ev_name, ::strnlen(ev_name, ev.len)), errors);
  }
  report(std::move(errors));
  return true;
}

int FileWatcher::State::poll_timeout(Clock::time_point now) const {
  std::optional<Clock::time_point> due;
  if (first_change) {
    due = std::min(last_change + opts.debounce, *first_change + opts.max_delay);
  }
  if (watch < 0) due = due ? std::min(*due, next_rearm) : next_rearm;
  if (!due) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void FileWatcher::State::run() {
  pthread_setname_np(pthread_self(), thread_name_fit(opts.thread_name).c_str());
  for (;;) {
    pollfd fds[3] = {{stop_fd, POLLIN, 0},
                     {inotify_fd, POLLIN, 0},
                     {opts.injected_events_fd, POLLIN, 0}};  // a negative fd is skipped
    const int n = ::poll(fds, 3, poll_timeout(Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      report({"poll: " + last_error().message()});
      return;
    }
    if (fds[0].revents != 0) return;  // stop requested
    for (int i = 1; i < 3; ++i) {
      if (fds[i].revents & POLLIN) {
        if (!drain(fds[i].fd)) return;
      } else if (i == 1 && (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))) {
        report({"inotify descriptor failed"});
        return;
      }
    }
    const auto now = Clock::now();
    try_rearm(now);
    if (first_change &&
        (now >= last_change + opts.debounce || now >= *first_change + opts.max_delay)) {
      first_change.reset();
      fire();
    }
  }
}

FileWatcher::FileWatcher(std::unique_ptr<State> s) : state_(std::move(s)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
FileWatcher::~FileWatcher() { stop(); }

const fs::path& FileWatcher::path() const { return state_->path; }

void FileWatcher::stop() {
  if (!state_ || !state_->thread.joinable()) return;
  std::uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow, which one write cannot do.
  [[maybe_unused]] auto w = ::write(state_->stop_fd, &one, sizeof one);
  state_->thread.join();
}

core::Result<FileWatcher, WatchError> FileWatcher::start(Options options) {
  auto state = std::make_unique<State>();
  fs::path file = options.file;
  state->name = file.filename().string();
  if (state->name.empty() || state->name == "." || state->name == "..") {
    return core::Err(WatchError{"watch " + file.string() + ": not a file name",
                                std::make_error_code(std::errc::invalid_argument)});
  }
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";

  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return core::Err(WatchError{"create inotify instance", last_error()});
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return core::Err(WatchError{"create eventfd", last_error()});

  // Watch the directory's canonical form: events then name the same directory whatever link or
  // ".." led to it. The watch follows the directory itself, not the path.
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return core::Err(WatchError{"watch " + dir.string(), ec});
  state->watch = ::inotify_add_watch(state->inotify_fd, canon.c_str(), kDirMask);
  if (state->watch < 0) return core::Err(WatchError{"watch " + canon.string(), last_error()});
  state->dir = canon;
  state->path = canon / state->name;
  state->watch_file();
  state->opts = std::move(options);

  try {
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return core::Err(WatchError{"spawn watcher thread", e.code()});
  }
  return FileWatcher(std::move(state));
}

}  // namespace quillbeck::config
