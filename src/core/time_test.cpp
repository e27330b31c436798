/*
 * Checks UTC time formatting, parsing, Unix conversion, day starts, saturating arithmetic and the
 * manual clock against exact expected values. Nearly every time is built by one helper from whole
 * seconds and forward nanoseconds, mostly around a shared noon timestamp. Formatting and parsing
 * run from tables, and a separate test feeds formatted text back through the three parsers to tie
 * the two directions together. Many cases sit at the edges: before the epoch, past the 64-bit
 * nanosecond range and at both ends of the four-digit years, where results must clamp or fail
 * instead of wrapping.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillbeck::core {
namespace time_test {

using namespace std::chrono_literals;

// 2026-03-01T12:00:00Z
constexpr std::int64_t kBase = 1772366400;

// The nanoseconds count forward from the whole second even when secs is negative: at(-1,
// 500'000'000) is half a second before the epoch, not one and a half. Seconds and nanoseconds are
// passed apart because a single 64-bit nanosecond argument could not reach the year 3000
// (32503680000 s is about 3.25e19 ns, and the limit is about 9.22e18).
UtcTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return UtcTime(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

// With kAuto the fraction is dropped when zero and otherwise takes the shortest of 3, 6 or 9
// digits that loses nothing: 120'000'000 ns gives .120, 123'456'000 gives .123456 and 1 ns needs
// all nine. The fixed settings write their digit count even when the fraction is zero.
TEST(Time, FormatTable) {
  struct Case {
    UtcTime t;
    UtcOffset offset;
    FractionDigits digits;
    const char* text;
  };
  // The 64-bit boundary rows come in pairs one nanosecond apart. 9223372036 s + 854'775'807 ns is
  // the largest signed 64-bit count, and -9223372037 s + 145'224'192 ns equals
  // -9223372036.854775808 s, the smallest. The 2000-02-29 row covers the leap day of a century
  // year divisible by 400.
  const Case cases[] = {
      {at(kBase), UtcOffset::kNumeric, FractionDigits::kAuto, "2026-03-01T12:00:00+00:00"},
      {at(kBase), UtcOffset::kZ, FractionDigits::kAuto, "2026-03-01T12:00:00Z"},
      {at(kBase, 120'000'000), UtcOffset::kNumeric, FractionDigits::kAuto,
       "2026-03-01T12:00:00.120+00:00"},
      {at(kBase, 123'456'000), UtcOffset::kZ, FractionDigits::kAuto, "2026-03-01T12:00:00.123456Z"},
      {at(kBase, 123'456'789), UtcOffset::kNumeric, FractionDigits::kAuto,
       "2026-03-01T12:00:00.123456789+00:00"},
      {at(kBase, 1), UtcOffset::kNumeric, FractionDigits::kAuto,
       "2026-03-01T12:00:00.000000001+00:00"},
      // Fixed digits truncate, never round up into the next second.
      {at(kBase, 999'999'999), UtcOffset::kZ, FractionDigits::k3, "2026-03-01T12:00:00.999Z"},
      {at(kBase, 999'999'999), UtcOffset::kZ, FractionDigits::k0, "2026-03-01T12:00:00Z"},
      {at(kBase), UtcOffset::kZ, FractionDigits::k6, "2026-03-01T12:00:00.000000Z"},
      {at(kBase, 5'000), UtcOffset::kNumeric, FractionDigits::k9,
       "2026-03-01T12:00:00.000005000+00:00"},
      {at(0), UtcOffset::kNumeric, FractionDigits::kAuto, "1970-01-01T00:00:00+00:00"},
      // Before the epoch the fraction still counts forward from the whole second.
      {at(-1, 500'000'000), UtcOffset::kZ, FractionDigits::kAuto, "1969-12-31T23:59:59.500Z"},
      {at(951782400), UtcOffset::kZ, FractionDigits::kAuto, "2000-02-29T00:00:00Z"},
      // Either side of the ends of the nanosecond range of a 64-bit count.
      {at(9223372036, 854'775'807), UtcOffset::kZ, FractionDigits::kAuto,
       "2262-04-11T23:47:16.854775807Z"},
      {at(9223372036, 854'775'808), UtcOffset::kZ, FractionDigits::kAuto,
       "2262-04-11T23:47:16.854775808Z"},
      {at(-9223372037, 145'224'192), UtcOffset::kZ, FractionDigits::kAuto,
       "1677-09-21T00:12:43.145224192Z"},
      {at(-9223372037, 145'224'191), UtcOffset::kZ, FractionDigits::kAuto,
       "1677-09-21T00:12:43.145224191Z"},
      // Past the nanosecond range of a 64-bit count, up to the ends of the four-digit years.
      {at(32503680000), UtcOffset::kNumeric, FractionDigits::kAuto, "3000-01-01T00:00:00+00:00"},
      {at(-62135596800, 7), UtcOffset::kZ, FractionDigits::kAuto, "0001-01-01T00:00:00.000000007Z"},
      {kMaxUtcTime, UtcOffset::kZ, FractionDigits::kAuto, "9999-12-31T23:59:59.999999999Z"},
      {kMinUtcTime, UtcOffset::kZ, FractionDigits::kAuto, "0000-01-01T00:00:00Z"},
      // Outside them the nearer end is written.
      {UtcTime::max(), UtcOffset::kZ, FractionDigits::kAuto, "9999-12-31T23:59:59.999999999Z"},
      {UtcTime::min(), UtcOffset::kZ, FractionDigits::kAuto, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.offset, c.digits), c.text);
  }
}

// This order depends on the numeric offset of the default form. In ASCII '+' sorts before '.' and
// before the digits, so "12:00:00+00:00" comes before "12:00:00.000000001+00:00", and ".100+"
// before ".100001+". With 'Z', which sorts after both, the whole second would land after its own
// fractions.
TEST(Time, StoredFormSortsLikeTime) {
  // Texts of the default form compare as the times do, whatever the fraction length.
  const UtcTime ts[] = {at(kBase),          at(kBase, 1),     at(kBase, 100'000'000),
                        at(kBase, 120'000), at(kBase + 1),    at(kBase + 86400),
                        at(32503680000, 1), at(-62135596800), kMinUtcTime,
                        kMaxUtcTime};
  // Each pair is compared in both orders and each time with itself, so two different times that
  // shared one text would fail as well as two in the wrong order.
  for (const auto& a : ts) {
    for (const auto& b : ts) {
      EXPECT_EQ(a < b, format_rfc3339(a) < format_rfc3339(b))
          << format_rfc3339(a) << " vs " << format_rfc3339(b);
    }
  }
}

// The first four times write 0, 3, 6 and 9 fraction digits, so each length kAuto can choose is
// read back. at(-86401, 3) adds a time before the epoch with a fraction,
// 1969-12-30T23:59:59.000000003.
TEST(Time, RoundTripEveryWrittenForm) {
  const UtcTime ts[] = {at(kBase),     at(kBase, 7'000'000),         at(kBase, 7'000), at(kBase, 7),
                        at(-86401, 3), at(32503680000, 123'456'789), kMaxUtcTime,      kMinUtcTime};
  for (auto t : ts) {
    for (auto off : {UtcOffset::kNumeric, UtcOffset::kZ}) {
      std::string s = format_rfc3339(t, off);
      auto strict = parse_rfc3339_strict(s);
      // ASSERT ends the test here on failure, so the dereference below never touches an empty
      // result. The message operands, error() included, are evaluated only when the check fails.
      ASSERT_TRUE(strict) << s << ": " << strict.error().message;
      EXPECT_EQ(*strict, t) << s;
      EXPECT_EQ(*parse_rfc3339(s), t) << s;
      EXPECT_EQ(*parse_rfc3339_lenient(s), t) << s;
    }
  }
}

// The flags are nested in every row: what strict accepts standard accepts too, and what standard
// accepts lenient does too. Keep this when adding rows, unless the parsers are meant to diverge.
struct ParseCase {
  const char* text;
  bool strict, standard, lenient;  // which parsers accept it
  UtcTime expected;                // when accepted
};

// Strict refuses valid variants that standard reads, such as lowercase letters, a one-digit
// fraction, a non-zero offset, -00:00 or a leap second. Lenient adds surrounding or repeated
// whitespace and offsets without a colon.
TEST(Time, ParseTable) {
  const UtcTime base = at(kBase);
  // A local time minus its offset gives the UTC time: 17:30 at +05:30 and 06:00 at -06:00 are both
  // 12:00. Second 60 rolls into the next minute, so 11:59:60 is also 12:00, while at the very end
  // of year 9999 the same roll leaves the range and is refused. Digits past the ninth are cut, not
  // rounded.
  const ParseCase cases[] = {
      {"2026-03-01T12:00:00Z", true, true, true, base},
      {"2026-03-01T12:00:00+00:00", true, true, true, base},
      {"2026-03-01T12:00:00.5Z", false, true, true, at(kBase, 500'000'000)},
      {"2026-03-01T12:00:00.1234567891234Z", false, true, true, at(kBase, 123'456'789)},
      {"2026-03-01T12:00:00.123456+00:00", true, true, true, at(kBase, 123'456'000)},
      {"2026-03-01t12:00:00z", false, true, true, base},
      {"2026-03-01 12:00:00Z", false, true, true, base},
      {"2026-03-01T17:30:00+05:30", false, true, true, base},
      {"2026-03-01T06:00:00-06:00", false, true, true, base},
      {"2026-03-01T12:00:00-00:00", false, true, true, base},
      {"2026-03-01T17:30:00+0530", false, false, true, base},
      {"  2026-03-01   17:30:00 +05:30 ", false, false, true, base},
      {"2026-03-01 17:30:00 +05:30", false, false, true, base},
      {" 2026-03-01T12:00:00Z\t", false, false, true, base},
      {"2026-03-01 T 12:00:00Z", false, false, true, base},
      {"2026-03-01T11:59:60Z", false, true, true, base},  // a leap second
      // Refused by all.
      {"2026-03-01", false, false, false, base},
      {"2026-03-01T12:00Z", false, false, false, base},
      {"2026-03-01T12:00:00", false, false, false, base},
      {"2026-03-01T12:00:00.Z", false, false, false, base},
      {"2026-13-01T12:00:00Z", false, false, false, base},
      {"2026-02-29T12:00:00Z", false, false, false, base},
      {"2026-03-01T24:00:00Z", false, false, false, base},
      {"2026-03-01T12:60:00Z", false, false, false, base},
      {"2026-03-01T12:00:61Z", false, false, false, base},
      {"2026-03-01T12:00:00+24:00", false, false, false, base},
      {"2026-03-01T12:00:00+05", false, false, false, base},
      {"2026-03-01T12:00:00ZZ", false, false, false, base},
      {"+2026-03-01T12:00:00Z", false, false, false, base},
      {"26-03-01T12:00:00Z", false, false, false, base},
      {"2026-3-01T12:00:00Z", false, false, false, base},
      {"", false, false, false, base},
      // Every four-digit year, far past the range of a 64-bit nanosecond count.
      {"9999-12-31T23:59:59.999999999Z", true, true, true, kMaxUtcTime},
      {"0000-01-01T00:00:00Z", true, true, true, kMinUtcTime},
      {"2999-01-01T00:00:00Z", true, true, true, at(32472144000)},
      {"2262-04-11T23:47:16.854775808Z", true, true, true, at(9223372036, 854'775'808)},
      {"1677-09-21T00:12:43.145224191Z", true, true, true, at(-9223372037, 145'224'191)},
      {"0001-01-01T01:00:00+01:00", false, true, true, at(-62135596800)},
      // An offset that takes the UTC time out of the four-digit years: an error, never a
      // wrapped value.
      {"9999-12-31T23:59:59-00:01", false, false, false, base},
      {"0000-01-01T00:00:00+00:01", false, false, false, base},
      {"9999-12-31T23:59:60Z", false, false, false, base},
  };
  for (const auto& c : cases) {
    auto s = parse_rfc3339_strict(c.text);
    auto r = parse_rfc3339(c.text);
    auto l = parse_rfc3339_lenient(c.text);
    EXPECT_EQ(s.has_value(), c.strict) << "strict: " << c.text;
    EXPECT_EQ(r.has_value(), c.standard) << "standard: " << c.text;
    EXPECT_EQ(l.has_value(), c.lenient) << "lenient: " << c.text;
    // The value is compared only after acceptance, since a refused parse holds an error and no
    // time. The expected field of a refused row is therefore never read.
    if (s) {
      EXPECT_EQ(*s, c.expected) << c.text;
    }
    if (r) {
      EXPECT_EQ(*r, c.expected) << c.text;
    }
    if (l) {
      EXPECT_EQ(*l, c.expected) << c.text;
    }
  }
  // Pins both wordings: month 13 has the right shape but no such date, whereas the second text is
  // a valid date whose offset moves it one minute before year 0000.
  EXPECT_EQ(parse_rfc3339("2026-13-01T12:00:00Z").error().message,
            "invalid RFC 3339 date-time: date out of range");
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00+00:01").error().message,
            "invalid RFC 3339 date-time: outside the supported range 0000-01-01 to 9999-12-31");
}

TEST(Time, UnixHelpersAndDayStart) {
  EXPECT_EQ(to_unix_seconds(at(kBase, 999'999'999)), kBase);
  // Half a second before the epoch floors to -1. Truncating toward zero would give 0 and put it in
  // the wrong second.
  EXPECT_EQ(to_unix_seconds(at(-1, 500'000'000)), -1);
  // 1'999'999 ns is just under 2 ms, so only one whole millisecond is counted.
  EXPECT_EQ(to_unix_millis(at(kBase, 1'999'999)), kBase * 1000 + 1);
  EXPECT_EQ(from_unix_seconds(kBase), at(kBase));
  // -1500 ms splits into -2 s plus 500 ms forward, matching the way at() takes its parts.
  EXPECT_EQ(from_unix_millis(-1500), at(-2, 500'000'000));
  EXPECT_EQ(from_unix_seconds(32503680000), at(32503680000));
  EXPECT_EQ(to_unix_seconds(at(32503680000, 5)), 32503680000);
  // Counts beyond the four-digit years clamp to the nearer end instead of overflowing in the
  // conversion.
  EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::max()), kMaxUtcTime);
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::min()), kMinUtcTime);
  EXPECT_EQ(format_rfc3339(utc_day_start(at(kBase, 5))), "2026-03-01T00:00:00+00:00");
  // One second before the epoch belongs to the previous day, so the day start also has to round
  // down, not toward zero.
  EXPECT_EQ(format_rfc3339(utc_day_start(at(-1))), "1969-12-31T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(utc_day_start(kMaxUtcTime)), "9999-12-31T00:00:00+00:00");
  EXPECT_EQ(utc_day_start(UtcTime::min()), kMinUtcTime);
  // 31'536'000'000 s is 1000 years of 365 days, more than a 64-bit nanosecond count can hold, so
  // the shift must not pass through one.
  EXPECT_EQ(plus_seconds(at(kBase), 31'536'000'000), at(kBase + 31'536'000'000));
  EXPECT_EQ(plus_seconds(kMaxUtcTime, 1), kMaxUtcTime);
  EXPECT_EQ(plus_seconds(at(kBase), std::numeric_limits<std::int64_t>::min()), kMinUtcTime);
  // Far-apart times compare and subtract without overflow.
  EXPECT_LT(now_utc(), *parse_rfc3339("2999-01-01T00:00:00Z"));
  // Years 0000 to 9999 span 3,652,425 days, or 87,658,200 hours. kMaxUtcTime is one nanosecond
  // short of that, and the cast truncates to one hour less.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(kMaxUtcTime - kMinUtcTime).count(),
            87'658'199);
}

// Reads go through a const Clock reference while changes are made on the ManualClock, proving that
// code holding only the interface sees them.
TEST(Time, ManualClock) {
  ManualClock clock(at(kBase));
  const Clock& c = clock;
  EXPECT_EQ(c.now(), at(kBase));
  clock.advance(1500ms);
  EXPECT_EQ(c.now(), at(kBase + 1, 500'000'000));
  // set() may move the clock backwards, unlike a steady clock.
  clock.set(at(0));
  EXPECT_EQ(c.now(), at(0));
  // A loose sanity bound on the real clock: the machine's time only has to be later than 365 days
  // before kBase.
  EXPECT_GT(SystemClock::instance().now(), at(kBase - 86400 * 365));
}

}  // namespace time_test
}  // namespace quillbeck::core
