#include "config/file_watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "core/log.hpp"

namespace quillbeck::config {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr std::uint32_t kEventMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF;

}  // namespace

std::string thread_name_fit(std::string_view name) { return std::string(name.substr(0, 15)); }

struct FileWatcher::State {
  Options opts;
  fs::path dir;      // canonical directory being watched
  std::string name;  // the file's name inside it
  fs::path path;     // dir / name
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void run();
  void report(std::vector<std::string> errors);
  void fire();
};

void FileWatcher::State::report(std::vector<std::string> errors) {
  if (errors.empty() || !opts.on_errors) return;
  try {
    opts.on_errors(errors);
  } catch (const std::exception& e) {
    core::logger("quillbeck_config::watcher")
        ->error("watcher error callback failed: {}", e.what());
  }
}

void FileWatcher::State::fire() {
  if (!opts.on_change) return;
  try {
    opts.on_change(path);
  } catch (const std::exception& e) {
    core::logger("quillbeck_config::watcher")->error("watcher reload failed: {}", e.what());
  }
}

void FileWatcher::State::run() {
  pthread_setname_np(pthread_self(), thread_name_fit(opts.thread_name).c_str());

  // When the oldest change of the file not yet covered by a reload was seen. A reload starts
  // once that change is `debounce` old and covers every change seen before it starts; a change
  // seen while it runs starts a new wait, so the last reload always sees the final content.
  std::optional<Clock::time_point> pending;
  alignas(inotify_event) char buf[64 * 1024];

  for (;;) {
    int timeout_ms = -1;
    if (pending) {
      auto now = Clock::now();
      auto due = *pending + opts.debounce;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      timeout_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      report({"poll: " + last_error().message()});
      return;
    }
    if (fds[0].revents != 0) return;  // stop requested

    if (fds[1].revents & POLLIN) {
      ssize_t len = ::read(inotify_fd, buf, sizeof buf);
      if (len < 0 && errno != EINTR && errno != EAGAIN) {
        report({"read inotify events: " + last_error().message()});
        return;
      }
      std::vector<std::string> errors;
      for (ssize_t off = 0; len > 0 && off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          errors.push_back("event queue overflow");
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          errors.push_back("watch removed: " + dir.string() + " is gone");
          continue;
        }
        if (ev->len == 0) continue;  // an event of the directory itself
        if (std::string_view(ev->name) != name) continue;
        if (!pending) pending = Clock::now();
      }
      report(std::move(errors));
    } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      report({"inotify descriptor failed"});
      return;
    }

    if (pending && Clock::now() - *pending >= opts.debounce) {
      pending.reset();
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
  if (::inotify_add_watch(state->inotify_fd, canon.c_str(), kEventMask | IN_ONLYDIR) < 0) {
    return core::Err(WatchError{"watch " + canon.string(), last_error()});
  }
  state->dir = canon;
  state->path = canon / state->name;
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
