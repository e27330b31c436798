#pragma once
// The data directory at start: it holds the database, tokens, keys and the SDK socket, so the
// daemon creates it for its owner alone, and it starts each run without the leftovers of writes
// an earlier run could not finish.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace quillbeck::daemon::data_dir {

inline constexpr const char* kLogTarget = "quillbeck_daemon::data_dir";

// Creates `dir` with mode 0700 when it does not exist (missing parents as the file-creation mask
// has them). An existing directory is left as it is; when its group or others may enter it, a
// WARN says so. Fails with the system's text.
[[nodiscard]] core::Result<void, std::string> prepare(const std::filesystem::path& dir);

// Removes the temporary files of interrupted atomic writes from `dir`, logging what it removed.
// Call once this process holds the single-instance lock, before anything writes there.
void remove_interrupted_writes(const std::filesystem::path& dir);

}  // namespace quillbeck::daemon::data_dir
