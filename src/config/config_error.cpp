/*
 * Formats configuration errors for people and for debugging, and reads a whole regular file as
 * UTF-8 text, reporting each failure as an io error.
 */
#include "config/config_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace quillbeck::config {

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::kIo:
      return "io: " + message_;
    case Kind::kToml:
      return "toml: " + message_;
    case Kind::kInvalid:
      return "invalid: " + message_;
  }
  // Each kind returns above; this line only gives the function a value on every path.
  return message_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::kIo:
      return "Io(" + core::debug_quoted(message_) + ")";
    case Kind::kToml:
      return "Toml(" + core::debug_quoted(message_) + ")";
    case Kind::kInvalid:
      return "Invalid(" + core::debug_quoted(message_) + ")";
  }
  return message_;
}

core::Result<std::string, ConfigError> read_utf8_file(const std::filesystem::path& path) {
  // Reads errno when called, so it has to run right after the failed call.
  auto sys_error = [] {
    return core::Err(ConfigError::io(std::error_code(errno, std::generic_category())));
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sys_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may overwrite errno.
    auto err = sys_error();
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory, FIFO, socket or device is no configuration file (and a device such as
    // /dev/zero would never end).
    ::close(fd);
    auto ec = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                       : std::errc::invalid_argument);
    return core::Err(
        ConfigError::io(S_ISDIR(st.st_mode) ? ec.message() : "not a regular file", ec));
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      auto err = sys_error();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text rather than per read, because a character of several bytes can be
  // split across two 64 KiB chunks.
  if (!core::is_valid_utf8(text)) {
    return core::Err(ConfigError::io(std::string(core::kNotUtf8Text),
                                     std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return text;
}

}  // namespace quillbeck::config
