#pragma once
// Reading the policy files (caps.toml, ratelimits.toml) for their loaders.
#include <filesystem>
#include <optional>
#include <string>

#include "core/atomic_write.hpp"
#include "core/result.hpp"

namespace quillbeck::policy {

// The file's text; none when its metadata cannot be read (absent, or any failure of that query),
// which the loaders take as an empty file. Text that is not UTF-8 is an error
// ("stream did not contain valid UTF-8"). Blocking.
[[nodiscard]] core::Result<std::optional<std::string>, core::AtomicWriteError> read_policy_file(
    const std::filesystem::path& path);

}  // namespace quillbeck::policy
