#pragma once
// The one-time token that lets the first administrator be created from a client that is not on
// the loopback interface. Held only when the panel's bind value is not a loopback address; the
// first successful setup forgets it and deletes its file.
//
// Thread-safe: one mutex guards the value, held only for the comparison and the clearing; the
// file is deleted after it is released.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::panel {

class BootstrapToken {
 public:
  BootstrapToken(std::optional<std::filesystem::path> path, std::optional<std::string> value)
      : path_(std::move(path)), value_(std::move(value)) {}

  // True when a token is held and `provided` equals it (compared in constant time over the
  // whole length once the lengths agree).
  bool verify(std::optional<std::string_view> provided) const;
  // Forgets the token and deletes its file; failures to delete are ignored. Harmless to repeat.
  void consume();

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;  // guards value_
  std::optional<std::string> value_;
};

}  // namespace quillbeck::panel
