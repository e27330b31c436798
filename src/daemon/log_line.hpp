#pragma once
// One log line: "<RFC 3339 UTC timestamp> <LEVEL> <target>: <message>", the level right-aligned
// in five columns ("TRACE", "DEBUG", " INFO", " WARN", "ERROR"). Named fields are part of the
// message text, appended by the caller as " name=value" (see field()).
#include <spdlog/common.h>

#include <chrono>
#include <string>
#include <string_view>

namespace quillbeck::daemon {

// The level column; critical shares "ERROR".
[[nodiscard]] std::string_view level_label(spdlog::level::level_enum level);

// Formats a line including its trailing newline. With `colour`, ANSI escapes dim the timestamp
// and target and colour the level.
void append_log_line(std::string& out, std::chrono::system_clock::time_point when,
                     spdlog::level::level_enum level, std::string_view target,
                     std::string_view message, bool colour);

// The RFC 3339 form of `when` in UTC with microseconds and a `Z` suffix.
[[nodiscard]] std::string log_timestamp(std::chrono::system_clock::time_point when);

}  // namespace quillbeck::daemon
