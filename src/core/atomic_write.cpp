/*
 * Replaces files by writing a temporary file next to the target, syncing it and renaming it over
 * the target, so a reader sees either the old content or the new. Leftovers of writers that died
 * are recognised by the process id in their name and removed by remove_interrupted_writes(). The
 * read functions treat a missing file as a normal result, apart from real errors. FileEditLock
 * serialises edits of one file within this process; atomic_write() does not take it, so a caller
 * that reads, changes and writes back must hold it over all three steps.
 */
#include "core/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "core/text.hpp"

namespace quillbeck::core {
namespace {

namespace fs = std::filesystem;

// The error number comes in as an argument, so callers can save errno before a clean-up call
// overwrites it.
AtomicWriteError sys_error(int err, const std::string& what) {
  std::error_code ec(err, std::generic_category());
  return AtomicWriteError{ec, what + ": " + ec.message()};
}

// ".tmp-" and the time in nanoseconds in hex, then the process id and a per-process sequence
// number, so that no two writes, in this process or another, ever share a temporary file.
std::string temp_name() {
  static std::atomic<std::uint64_t> seq{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The longest name is 5 + 16 + 1 + 16 + 1 + 16 = 55 characters, so it fits and is never cut.
  char buf[96];
  std::snprintf(
      buf, sizeof buf, ".tmp-%llx-%lx-%llx", static_cast<unsigned long long>(ns < 0 ? 0 : ns),
      static_cast<unsigned long>(::getpid()), static_cast<unsigned long long>(seq.fetch_add(1)));
  return buf;
}

// The writer's process id in a name temp_name() made; none for any other name.
std::optional<long> temp_writer(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::optional<long> pid;
  // Takes three hex fields. For ".tmp-1a-4d2-0" they are "1a", "4d2" and "0", and the second gives
  // 4*256 + 13*16 + 2 = process 1234.
  for (int field = 0; field < 3; ++field) {
    const auto end = field < 2 ? name.find('-') : name.size();
    // An empty field, a missing dash or more than 16 digits means another kind of name. Sixteen
    // hex digits are 64 bits, so the value below can't overflow.
    if (end == std::string_view::npos || end == 0 || end > 16) return std::nullopt;
    unsigned long long value = 0;
    for (char c : name.substr(0, end)) {
      const int d = hex_value(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    if (field == 1) pid = static_cast<long>(value);
    name.remove_prefix(field < 2 ? end + 1 : end);
  }
  return pid;
}

Result<void, AtomicWriteError> write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    // write() may take only part of the data; the loop goes on with the rest and repeats a call
    // that a signal interrupted.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error(errno, "write " + name));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

}  // namespace

Result<void, AtomicWriteError> atomic_write(const fs::path& path, std::string_view contents) {
  const fs::path dir = path.parent_path();
  // A bare name such as "config.toml" has no parent part and is refused before anything is
  // created.
  if (dir.empty()) return Err(AtomicWriteError{{}, "no parent"});
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return Err(AtomicWriteError{ec, "create directory " + dir.string() + ": " + ec.message()});

  // In the target's own directory, because rename() can't move a file to another file system.
  const fs::path tmp = dir / temp_name();
  const std::string tmp_s = tmp.string();
  // O_EXCL makes the call fail if the name exists, so a file already there is never opened or
  // truncated.
  const int fd = ::open(tmp_s.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(sys_error(errno, "create " + tmp_s));
  // Used on each failure after the file was created, so no temporary file is left behind and the
  // target stays as it was.
  auto fail = [&](AtomicWriteError e) -> Result<void, AtomicWriteError> {
    ::unlink(tmp_s.c_str());
    return Err(std::move(e));
  };
  // The umask can only narrow 0600; set it anyway so the mode never depends on it.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sys_error(err, "chmod " + tmp_s));
  }
  if (auto w = write_all(fd, contents, tmp_s); !w) {
    ::close(fd);
    return fail(std::move(w).error());
  }
  // The data has to be on disk before the rename. Otherwise a crash could leave the target's name
  // on a file with missing content.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sys_error(err, "sync " + tmp_s));
  }
  if (::close(fd) != 0) return fail(sys_error(errno, "close " + tmp_s));
  if (::rename(tmp_s.c_str(), path.c_str()) != 0) {
    return fail(sys_error(errno, "rename " + tmp_s + " to " + path.string()));
  }
  // Make the rename itself durable. The file is already replaced, so a failure here does not
  // undo the edit and is not reported as one.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok{};
}

std::vector<std::string> remove_interrupted_writes(const fs::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  const auto now = fs::file_time_type::clock::now();
  const long self = static_cast<long>(::getpid());
  // Bounded: a directory of the daemon's own holds a few dozen entries.
  for (std::size_t seen = 0; it != fs::directory_iterator() && seen < 100000; it.increment(ec)) {
    if (ec) break;
    ++seen;
    const std::string name = it->path().filename().string();
    const auto writer = temp_writer(name);
    if (!writer) continue;
    struct stat st {};
    // lstat() does not follow links, so a symbolic link with a matching name is left alone, as are
    // directories.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Signal 0 only asks whether the process exists; ESRCH means it does not, while a refusal for
    // lack of permission counts as alive. This process's own id counts as gone, so run this before
    // the process starts writing in the directory.
    const bool gone = *writer <= 0 || *writer == self ||
                      (::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH);
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    // Covers an id that has since passed to an unrelated living process: after ten minutes without
    // a write the file goes anyway.
    const bool old = !tec && now - written > std::chrono::minutes(10);
    if (!gone && !old) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

Result<std::optional<std::string>, AtomicWriteError> read_file_if_exists(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives an empty optional, while a file of zero bytes gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(sys_error(errno, "open " + path.string()));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err(sys_error(err, "read " + path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>, AtomicWriteError> read_text_file_if_exists(
    const fs::path& path) {
  auto text = read_file_if_exists(path);
  // Only text that was really read is checked; errors and a missing file pass through unchanged.
  if (text && *text && !is_valid_utf8(**text)) {
    return Err(AtomicWriteError{std::make_error_code(std::errc::illegal_byte_sequence),
                                std::string(kNotUtf8Text)});
  }
  return text;
}

namespace {

std::mutex registry_mu;  // guards registry
// Holds the mutexes weakly: the locks own them, and an entry expires when its last lock is gone.
std::map<std::string, std::weak_ptr<std::mutex>> registry;

// Brings different spellings of a path to one key, so "d/../f" and "f" share a mutex.
// weakly_canonical() also accepts a file that does not exist yet.
std::string lock_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

}  // namespace

FileEditLock::FileEditLock(const fs::path& path) {
  const std::string key = lock_key(path);
  {
    std::lock_guard<std::mutex> g(registry_mu);
    // Expired entries are swept on each new lock, so the map does not grow with every file ever
    // edited.
    for (auto it = registry.begin(); it != registry.end();) {
      it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    auto& slot = registry[key];
    // Empty for a new slot; otherwise it joins the mutex that another lock on this file holds or
    // waits for.
    mu_ = slot.lock();
    if (!mu_) {
      mu_ = std::make_shared<std::mutex>();
      slot = mu_;
    }
  }
  // Taken after registry_mu is released, so waiting for one file does not block locks on others.
  // The mutex is not recursive: a thread must not lock the same file twice.
  mu_->lock();
}

// The body runs before mu_ is released, so the mutex still exists while it is unlocked.
FileEditLock::~FileEditLock() { mu_->unlock(); }

}  // namespace quillbeck::core
