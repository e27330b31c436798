#pragma once
// ConfigError: the error of reading config.toml or pricing.toml.
//
//   io: <system text>          the file could not be read (missing, unreadable, not UTF-8)
//   toml: <reader message>     syntax, type, range or missing-key error, with line and column
//   invalid: <check message>   a validation check failed (config.toml only)
#include <filesystem>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace quillbeck::config {

class ConfigError {
 public:
  enum class Kind { kIo, kToml, kInvalid };

  static ConfigError io(std::error_code ec) { return {Kind::kIo, ec.message(), ec}; }
  static ConfigError io(std::string text, std::error_code ec) {
    return {Kind::kIo, std::move(text), ec};
  }
  static ConfigError toml(std::string message) { return {Kind::kToml, std::move(message), {}}; }
  static ConfigError invalid(std::string message) {
    return {Kind::kInvalid, std::move(message), {}};
  }

  Kind kind() const { return kind_; }
  // The held text alone, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The operating system's error for kIo; empty otherwise.
  std::error_code io_code() const { return code_; }

  // "io: ...", "toml: ...", "invalid: ...".
  std::string to_string() const;
  // Io("..."), Toml("..."), Invalid("...").
  std::string debug() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigError(Kind k, std::string m, std::error_code ec)
      : kind_(k), message_(std::move(m)), code_(ec) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

// Reads a whole file that must be UTF-8 text. Missing, unreadable, a directory or not UTF-8 is
// an kIo error. Safe from any thread.
[[nodiscard]] core::Result<std::string, ConfigError> read_utf8_file(
    const std::filesystem::path& path);

}  // namespace quillbeck::config
