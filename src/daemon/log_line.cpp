/*
 * Builds the text of one log line from a time, level, target and message. append_log_line gets the
 * timestamp and the level column from the two other public functions and adds the escapes itself,
 * so the coloured and plain forms carry the same text.
 */
#include "daemon/log_line.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quillbeck::daemon {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";  // magenta
    case spdlog::level::debug:
      return "\x1b[34m";  // blue
    case spdlog::level::info:
      return "\x1b[32m";  // green
    case spdlog::level::warn:
      return "\x1b[33m";  // yellow
    // Error, critical and any other value share red, as they share the "ERROR" label.
    default:
      return "\x1b[31m";  // red
  }
}

}  // namespace

std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string log_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down at both steps keeps the fraction between 0 and 999999 even before 1970: one
  // microsecond before the epoch becomes second -1 with fraction 999999.
  auto micros = floor<microseconds>(when);
  auto secs = floor<seconds>(micros);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", fmt::gmtime(system_clock::to_time_t(secs)),
                     (micros - secs).count());
}

// Appends to `out` without clearing it, so a caller that reuses a buffer must empty it first.
void append_log_line(std::string& out, std::chrono::system_clock::time_point when,
                     spdlog::level::level_enum level, std::string_view target,
                     std::string_view message, bool colour) {
  const std::string ts = log_timestamp(when);
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} {}{}:{} {}\n", kDim, ts, kReset,
                   level_colour(level), level_label(level), kReset, kDim, target, kReset, message);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} {}: {}\n", ts, level_label(level), target,
                   message);
  }
}

}  // namespace quillbeck::daemon
