#pragma once
// Reading the policy files (caps.toml, ratelimits.toml) for their loaders.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace quillbeck::policy {

struct FileReadError {
  std::error_code code;
  std::string message;  // the system's text, or "stream did not contain valid UTF-8"
};

// The file's text; none when its metadata cannot be read (absent, or any failure of that query),
// which the loaders take as an empty file. Text that is not UTF-8 is an error. Blocking.
[[nodiscard]] core::Result<std::optional<std::string>, FileReadError> read_policy_file(
    const std::filesystem::path& path);

}  // namespace quillbeck::policy
