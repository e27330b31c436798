/*
 * Converts between UtcTime, RFC 3339 text and Unix counts, and implements the clocks. One parser
 * serves the three public parse functions, with a Mode that sets how much it tolerates; it walks
 * the text once with a Cursor, checks the fields and only then computes the instant. Formatting
 * and the helpers on UtcTime go through clamp, which keeps years to four digits and 64-bit results
 * in range, whereas parsing reports a time out of range as an error. Only ManualClock has state
 * that changes, and its mutex guards it.
 */
#include "core/time.hpp"

#include <limits>

namespace quillbeck::core {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Wide = UtcDuration::rep;

constexpr Wide kNsPerSecond = 1'000'000'000;

// t held inside the range that is read and written.
UtcTime clamp(UtcTime t) {
  return t < kMinUtcTime ? kMinUtcTime : t > kMaxUtcTime ? kMaxUtcTime : t;
}

// Writes v (0..99) as two digits at p; returns the end.
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Rounds toward negative infinity where plain division rounds toward zero, so times before 1970
// split properly: -1 second over 86,400 gives day -1, not day 0.
template <class Int>
Int floor_div(Int a, Int b) {
  Int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

enum class Mode { kStrict, kStandard, kLenient };

// Moves forward only. A failed take or digits leaves it on the character that did not fit, so
// after a failure done() tells text that ended early from text that is malformed.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  std::size_t pos() const { return i_; }
  void skip() { ++i_; }
  bool take(char c) {
    // peek gives '\0' at the end as well, so done() is needed to keep take('\0') from matching
    // there.
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  void skip_blanks() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    // Accepts no sign or blank. Callers ask for at most 4 digits, so the int cannot overflow.
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (done() || s_[i_] < '0' || s_[i_] > '9') return false;
      out = out * 10 + (s_[i_] - '0');
      ++i_;
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

TimeError fail(std::string_view why) {
  std::string msg = "invalid RFC 3339 date-time: ";
  msg += why;
  return TimeError{std::move(msg)};
}

Result<UtcTime, TimeError> parse(std::string_view text, Mode mode) {
  Cursor c(text);
  const bool lenient = mode == Mode::kLenient;
  if (lenient) c.skip_blanks();

  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch: "2026-1" ends inside the month and reports the end of
  // the text, "2026/01" reports a malformed date.
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day)) {
    return Err(fail(c.done() ? "unexpected end of text" : "malformed date"));
  }

  // Separator between date and time.
  if (lenient) {
    // Blanks alone may separate date and time here, and a 'T' may have blanks on both sides; with
    // neither, the text is refused.
    std::size_t before = c.pos();
    c.skip_blanks();
    bool blanks = c.pos() != before;
    if (c.take('T') || c.take('t')) {
      c.skip_blanks();
    } else if (!blanks) {
      return Err(fail("expected 'T' between date and time"));
    }
  } else if (!(c.take('T') || (mode == Mode::kStandard && (c.take('t') || c.take(' '))))) {
    return Err(fail("expected 'T' between date and time"));
  }

  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') ||
      !c.digits(2, second)) {
    return Err(fail(c.done() ? "unexpected end of text" : "malformed time"));
  }

  std::int64_t frac_ns = 0;
  if (c.take('.')) {
    int n = 0;
    // The first digit is worth 100,000,000 ns, so ".12" adds 100,000,000 and 20,000,000. Digits
    // past the ninth are counted in n but add nothing.
    std::int64_t scale = 100'000'000;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      if (n < 9) {
        frac_ns += (c.peek() - '0') * scale;
        scale /= 10;
      }
      ++n;
      c.skip();
    }
    if (n == 0) return Err(fail("missing fraction digits"));
    if (mode == Mode::kStrict && n != 3 && n != 6 && n != 9) {
      return Err(fail("fraction must have 3, 6 or 9 digits"));
    }
  }

  if (lenient) c.skip_blanks();
  int offset_min = 0;
  if (c.take('Z') || (mode != Mode::kStrict && c.take('z'))) {
    // UTC
  } else if (c.peek() == '+' || c.peek() == '-') {
    int sign = c.peek() == '-' ? -1 : 1;
    c.skip();
    int oh, om;
    if (!c.digits(2, oh)) return Err(fail("malformed offset"));
    bool colon = c.take(':');
    if (!colon && !lenient) return Err(fail("malformed offset"));
    if (!c.digits(2, om)) return Err(fail("malformed offset"));
    if (oh > 23 || om > 59) return Err(fail("offset out of range"));
    offset_min = sign * (oh * 60 + om);
    // The sign is tested too because "-00:00" has an offset of zero, yet the formatter does not
    // write it.
    if (mode == Mode::kStrict && (offset_min != 0 || sign < 0)) {
      return Err(fail("offset must be Z or +00:00"));
    }
  } else {
    return Err(fail(c.done() ? "missing offset" : "malformed offset"));
  }
  if (lenient) c.skip_blanks();
  if (!c.done()) return Err(fail("trailing text"));

  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Catches month 13 or 30 February, which the constructor accepts; it has to precede the
  // conversion to sys_days.
  if (!ymd.ok()) return Err(fail("date out of range"));
  // Second 60 is taken at any minute and carries over in the sum below: 23:59:60 becomes 00:00:00
  // of the next day.
  const int max_second = mode == Mode::kStrict ? 59 : 60;  // 60: a leap second
  if (hour > 23 || minute > 59 || second > max_second) return Err(fail("time out of range"));

  const std::int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time minus offset is UTC: 12:00:00+05:30 has an offset of 330 minutes and gives
  // 06:30:00.
  const std::int64_t secs = day_count * 86'400 + hour * 3'600 + minute * 60 + second -
                            static_cast<std::int64_t>(offset_min) * 60;
  // Widened before the multiplication, since nanoseconds for years near 9999 exceed 64 bits.
  const UtcTime t(UtcDuration(static_cast<Wide>(secs) * kNsPerSecond + frac_ns));
  // Four-digit years can still leave the range through the offset: 0000-01-01T00:00:00+01:00 is an
  // hour before kMinUtcTime.
  if (t < kMinUtcTime || t > kMaxUtcTime) {
    return Err(fail("outside the supported range 0000-01-01 to 9999-12-31"));
  }
  return t;
}

}  // namespace

UtcTime now_utc() {
  return UtcTime(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

const SystemClock& SystemClock::instance() {
  // Built on the first call; the language makes that initialization thread-safe.
  static const SystemClock clock;
  return clock;
}

UtcTime ManualClock::now() const {
  // The count is 128 bits wide, so without the lock a reader could see half of a concurrent
  // update.
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::set(UtcTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::advance(UtcDuration d) {
  // The lock covers both the read and the write, so concurrent advances add up. A negative d moves
  // the clock back, and the result is not clamped.
  std::lock_guard lock(mu_);
  now_ += d;
}

std::string format_rfc3339(UtcTime t, UtcOffset offset, FractionDigits digits) {
  // The clamp guarantees a year of 0 to 9999, which the four-digit output below relies on.
  const Wide ns = clamp(t).time_since_epoch().count();
  std::int64_t secs = 0;  // years 0000-9999 fit easily
  std::int64_t frac = 0;
  if (ns >= std::numeric_limits<std::int64_t>::min() &&
      ns <= std::numeric_limits<std::int64_t>::max()) {
    // Years 1678 to 2261, the times that are stored: no 128-bit division (a library call).
    const auto ns64 = static_cast<std::int64_t>(ns);
    // Remainder first: near the lowest count, seconds times 10^9 would not fit.
    const auto per_sec = static_cast<std::int64_t>(kNsPerSecond);
    secs = ns64 / per_sec;
    frac = ns64 % per_sec;
    // Division rounded toward zero, so a negative remainder borrows a second: -1 ns turns into
    // second -1 with 999,999,999 ns.
    if (frac < 0) {
      frac += per_sec;
      --secs;
    }
  } else {
    const Wide secs_wide = floor_div(ns, kNsPerSecond);
    // The quotient is already floored, so frac is within 0 to 999,999,999 without a correction.
    frac = static_cast<std::int64_t>(ns - secs_wide * kNsPerSecond);
    secs = static_cast<std::int64_t>(secs_wide);
  }
  const std::int64_t day_count = floor_div<std::int64_t>(secs, 86'400);
  // Flooring the day keeps this within 0 to 86,399, before 1970 too.
  const auto sod = static_cast<unsigned>(secs - day_count * 86'400);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day_count))};

  int n = 0;
  switch (digits) {
    case FractionDigits::kAuto:
      // A fraction of 120,000,000 gets 3 digits, 123,456,000 gets 6 and 123,456,789 gets 9.
      n = frac == 0 ? 0 : frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
      break;
    case FractionDigits::k0:
      n = 0;
      break;
    case FractionDigits::k3:
      n = 3;
      break;
    case FractionDigits::k6:
      n = 6;
      break;
    case FractionDigits::k9:
      n = 9;
      break;
  }

  // Written into a buffer and copied once: "YYYY-MM-DDTHH:MM:SS" + "." and 9 digits + "+00:00".
  char buf[35];
  char* p = buf;
  const auto y = static_cast<unsigned>(static_cast<int>(ymd.year()));  // 0000..9999
  p = put2(p, y / 100);
  p = put2(p, y % 100);
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  p = put2(p, sod % 60);
  if (n > 0) {
    *p++ = '.';
    auto f = static_cast<std::uint32_t>(frac);  // 0 .. 999,999,999
    // Runs from the ninth place back and drops the digits beyond n, which truncates: 123,456,789
    // with n = 3 writes 123. Leading zeros are kept, so 5,000,000 writes 005.
    for (int i = 8; i >= 0; --i) {
      if (i < n) p[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    p += n;
  }
  if (offset == UtcOffset::kZ) {
    *p++ = 'Z';
  } else {
    for (char c : {'+', '0', '0', ':', '0', '0'}) *p++ = c;
  }
  // The longest text, 19 + 10 + 6 characters, fills buf with no terminator, so the length is
  // passed explicitly.
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text) {
  return parse(text, Mode::kStandard);
}
Result<UtcTime, TimeError> parse_rfc3339_strict(std::string_view text) {
  return parse(text, Mode::kStrict);
}
Result<UtcTime, TimeError> parse_rfc3339_lenient(std::string_view text) {
  return parse(text, Mode::kLenient);
}

std::int64_t to_unix_seconds(UtcTime t) {
  // Clamping first bounds the 128-bit count, so the cast to 64 bits loses nothing.
  return static_cast<std::int64_t>(
      std::chrono::floor<seconds>(clamp(t)).time_since_epoch().count());
}

std::int64_t to_unix_millis(UtcTime t) {
  return static_cast<std::int64_t>(
      std::chrono::floor<std::chrono::milliseconds>(clamp(t)).time_since_epoch().count());
}

// Every int64 count of seconds, scaled to nanoseconds, fits the wide count; only the range is
// checked.
UtcTime from_unix_seconds(std::int64_t s) {
  return clamp(UtcTime(UtcDuration(static_cast<Wide>(s) * kNsPerSecond)));
}
UtcTime from_unix_millis(std::int64_t ms) {
  return clamp(UtcTime(UtcDuration(static_cast<Wide>(ms) * 1'000'000)));
}

// The floor goes to the earlier midnight: one nanosecond before the epoch gives
// 1969-12-31T00:00:00.
UtcTime utc_day_start(UtcTime t) { return clamp(UtcTime(std::chrono::floor<days>(clamp(t)))); }

UtcTime plus_seconds(UtcTime t, std::int64_t secs) {
  // t is clamped before the addition as well, so a time past the end counts from kMaxUtcTime. Any
  // 64-bit secs fits the wide count once scaled.
  return clamp(clamp(t) + UtcDuration(static_cast<Wide>(secs) * kNsPerSecond));
}

// Rounds toward zero, unlike to_unix_millis: -1.5 ms gives -1.
std::int64_t whole_ms_i64(std::chrono::steady_clock::duration d) noexcept {
  // A steady_clock duration counts nanoseconds in 64 bits, so whole milliseconds always fit.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t elapsed_ms_i64(std::chrono::steady_clock::time_point start) noexcept {
  const auto now = std::chrono::steady_clock::now();
  // A start still in the future counts as 0, not as a negative interval.
  if (now < start) return 0;
  return whole_ms_i64(now - start);
}

}  // namespace quillbeck::core
