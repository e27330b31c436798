/*
 * Holds an flock on the pid file for as long as the returned guard lives. acquire opens the file
 * and tries the lock without blocking; on success it writes its own pid, and when refused it goes
 * through read_pid and parse_pid to report the pid found there. Locking comes before truncating,
 * so a refused caller leaves the owner's text alone. A SingletonGuard whose descriptor is -1 owns
 * nothing.
 */
#include "daemon/pid.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>

namespace quillbeck::daemon::pid {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes all of `data`, retrying short writes and EINTR.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string PidError::to_string() const {
  if (kind == Kind::kInvalidPid) return "invalid pid: " + detail;
  return io.message();
}

SingletonGuard& SingletonGuard::operator=(SingletonGuard&& other) noexcept {
  if (this != &other) {
    // Closing our own descriptor first gives up the lock held until now; other is left at -1, so
    // its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingletonGuard::~SingletonGuard() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::uint32_t, PidError> parse_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto invalid = [](const char* why) {
    return core::Err(PidError{PidError::Kind::kInvalidPid, {}, why});
  };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot wrap. With 4294967296, value is
    // 429496729 before the last digit and one past the limit after it.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

core::Result<std::uint32_t, PidError> read_pid(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Err(PidError{PidError::Kind::kIo, last_error(), {}});
  std::string text;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return core::Err(PidError{PidError::Kind::kIo, ec, {}});
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A pid file is a few bytes; anything this large is not one and need not be read whole.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  return parse_pid(text);
}

core::Result<Acquire, std::error_code> acquire(const std::filesystem::path& dir) {
  const auto path = dir / kPidFileName;
  // O_CLOEXEC: a child process must not inherit the descriptor, or the lock would outlive us.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return core::Err(last_error());

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      // Reads through a second descriptor, which the advisory lock does not block. The owner
      // truncates before it writes, so a read in between finds an empty file and pid becomes
      // nullopt.
      auto pid = read_pid(path);
      ::close(fd);
      return Acquire{AlreadyRunning{pid ? std::optional<std::uint32_t>(*pid) : std::nullopt}};
    }
    ::close(fd);
    return core::Err(std::error_code(err, std::system_category()));
  }

  SingletonGuard guard(fd);  // from here on every return closes the file and drops the lock
  // Without this, 4242 written over 99999 would leave 42429. In the error returns, last_error() is
  // evaluated before guard's destructor runs, so its close cannot change the errno reported.
  if (::ftruncate(fd, 0) != 0) return core::Err(last_error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return core::Err(last_error());
  if (!write_all(fd, std::to_string(::getpid()))) return core::Err(last_error());
  return Acquire{LockHeld{std::move(guard)}};
}

}  // namespace quillbeck::daemon::pid
