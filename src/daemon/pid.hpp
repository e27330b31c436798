#pragma once
// The single-instance lock: an exclusive advisory lock (flock, per open file) on `quillbeck.pid`
// in the data directory, which holds the owner's process id in decimal without a newline. The
// file is never deleted; its content means something only while its lock is held.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/result.hpp"

namespace quillbeck::daemon::pid {

inline constexpr const char* kPidFileName = "quillbeck.pid";

struct PidError {
  enum class Kind { kIo, kInvalidPid };
  Kind kind;
  std::error_code io;  // kIo: the OS error
  std::string detail;  // kInvalidPid: the number parser's message

  // The OS error's text, or "invalid pid: " followed by the parser's message.
  [[nodiscard]] std::string to_string() const;
};

// Owns the open, locked pid file; closing it (on destruction) releases the lock. Move-only.
class SingletonGuard {
 public:
  explicit SingletonGuard(int fd) : fd_(fd) {}
  SingletonGuard(SingletonGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SingletonGuard& operator=(SingletonGuard&& other) noexcept;
  SingletonGuard(const SingletonGuard&) = delete;
  SingletonGuard& operator=(const SingletonGuard&) = delete;
  ~SingletonGuard();

 private:
  int fd_;
};

struct LockHeld {
  SingletonGuard guard;
};
struct AlreadyRunning {
  std::optional<std::uint32_t> pid;  // nullopt when the file could not be read or parsed
};
using Acquire = std::variant<LockHeld, AlreadyRunning>;

// Opens (creating, not truncating) and locks `dir`/quillbeck.pid without blocking. When the lock
// is ours the file is rewritten to hold exactly this process's id. When another open file holds
// the lock, the file is left untouched and its pid reported. Any other failure is the OS error;
// no file is left locked.
[[nodiscard]] core::Result<Acquire, std::error_code> acquire(const std::filesystem::path& dir);

// Reads a pid file: its whole text, trimmed of white space, as an unsigned 32-bit decimal number
// (a leading '+' is accepted, a '-' is not).
[[nodiscard]] core::Result<std::uint32_t, PidError> read_pid(const std::filesystem::path& path);

// The parsing half of read_pid, for text already in memory.
[[nodiscard]] core::Result<std::uint32_t, PidError> parse_pid(std::string_view text);

}  // namespace quillbeck::daemon::pid
