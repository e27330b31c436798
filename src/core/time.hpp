#pragma once
// UTC time: one type, one RFC 3339 formatter and one parser for every component.
//
// UtcTime counts nanoseconds since the Unix epoch (UTC, no leap seconds) in 128 bits, so every
// time of the four-digit years of RFC 3339 fits with room to spare and no sum or difference of two
// such times overflows. The range that is read and written is kMinUtcTime (0000-01-01T00:00:00Z)
// to kMaxUtcTime (9999-12-31T23:59:59.999999999Z): parsing a text whose UTC time lies outside it
// is an error; formatting a time outside it writes the nearer end. The helpers that build times
// from numbers (from_unix_*, plus_seconds, utc_day_start) saturate at those ends.
//
// A difference of two UtcTimes is a 128-bit duration: convert it with duration_cast, or compare it
// with std::chrono durations directly; assigning it to std::chrono::nanoseconds narrows.
//
// Forms written by format_rfc3339:
//   offset  kNumeric -> "+00:00"   kZ -> "Z"
//   digits  kAuto    -> fewest of 0, 3, 6 or 9 fraction digits that show the value exactly
//           k0/k3/k6/k9 -> exactly that many digits (extra precision truncated)
//   e.g. 2026-03-01T12:00:00+00:00, 2026-03-01T12:00:00.120Z, 2026-03-01T12:00:00.123456789+00:00
// With kNumeric and kAuto the texts of any two times compare as the times do, which is why every
// stored time uses that form (format_rfc3339(t) with the defaults).
//
// Parsing:
//   parse_rfc3339         any RFC 3339 date-time: 'T', 't' or one blank between date and time,
//                         'Z', 'z' or a numeric offset "+hh:mm"/"-hh:mm", any number of fraction
//                         digits (past 9 truncated), second 60 read as the next second; the
//                         result is converted to UTC.
//   parse_rfc3339_strict  exactly the forms format_rfc3339 writes: 'T', "Z" or "+00:00", no
//                         fraction or 3, 6 or 9 digits.
//   parse_rfc3339_lenient parse_rfc3339 plus: an offset without its colon ("+0530"), and blanks
//                         around the parts ("2026-03-01 12:00:00 +05:30", leading and trailing
//                         blanks). For hand-written files.
//
// Everything here is a pure function except now_utc(); Clock implementations are thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::core {

using UtcDuration = std::chrono::duration<__int128, std::nano>;
using UtcTime = std::chrono::sys_time<UtcDuration>;

// The first and the last instant of the four-digit years, the range read and written.
inline constexpr UtcTime kMinUtcTime = UtcTime(std::chrono::sys_days(std::chrono::year(0) / 1 / 1));
inline constexpr UtcTime kMaxUtcTime =
    UtcTime(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1)) - UtcDuration(1);

// The current time from the system clock.
UtcTime now_utc();

// The source of the current time; the real one in the daemon, a ManualClock in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime now() const override { return now_utc(); }
  // A process-wide instance, for defaults.
  static const SystemClock& instance();
};

// A clock that only moves when told to. Safe to use from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(UtcTime start) : now_(start) {}
  UtcTime now() const override;
  void set(UtcTime t);
  void advance(UtcDuration d);

 private:
  mutable std::mutex mu_;  // guards now_
  UtcTime now_;
};

enum class UtcOffset { kNumeric, kZ };
enum class FractionDigits { kAuto, k0, k3, k6, k9 };

std::string format_rfc3339(UtcTime t, UtcOffset offset = UtcOffset::kNumeric,
                           FractionDigits digits = FractionDigits::kAuto);

struct TimeError {
  std::string message;  // e.g. "invalid RFC 3339 date-time: \"2026-13-01T00:00:00Z\""
  std::string to_string() const { return message; }
};

[[nodiscard]] Result<UtcTime, TimeError> parse_rfc3339(std::string_view text);
[[nodiscard]] Result<UtcTime, TimeError> parse_rfc3339_strict(std::string_view text);
[[nodiscard]] Result<UtcTime, TimeError> parse_rfc3339_lenient(std::string_view text);

// Unix time. to_* round toward negative infinity (whole seconds/milliseconds at or before t);
// a time outside [kMinUtcTime, kMaxUtcTime] counts as the nearer end.
std::int64_t to_unix_seconds(UtcTime t);
std::int64_t to_unix_millis(UtcTime t);
// from_*: values outside [kMinUtcTime, kMaxUtcTime] saturate at its ends.
UtcTime from_unix_seconds(std::int64_t s);
UtcTime from_unix_millis(std::int64_t ms);

// The start (00:00:00) of t's UTC day (held at kMinUtcTime).
UtcTime utc_day_start(UtcTime t);
// `t` plus whole seconds, held at kMinUtcTime and kMaxUtcTime.
UtcTime plus_seconds(UtcTime t, std::int64_t secs);

// Whole milliseconds of a monotonic interval (remainder dropped), saturating at the signed
// 64-bit bounds.
std::int64_t whole_ms_i64(std::chrono::steady_clock::duration d) noexcept;
// Whole milliseconds since `start` on the monotonic clock, saturating at the signed 64-bit maximum.
std::int64_t elapsed_ms_i64(std::chrono::steady_clock::time_point start) noexcept;

}  // namespace quillbeck::core
