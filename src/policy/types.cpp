/*
 * Converts period text to seconds and back, finds UTC day, week and month boundaries, and reads
 * and writes cap records. The TOML and JSON readers at the end both go through read_cap_fields,
 * which sends the period text to Period::parse, so the two formats accept the same periods. For
 * calendar caps, window_len looks back from now to the start of the window and secs_until_reset
 * looks ahead to the next one. Nothing is kept between calls.
 */
#include "policy/types.hpp"

#include <fmt/format.h>

#include "core/saturating.hpp"
#include "core/text.hpp"

namespace quillbeck::policy {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kHour = 3'600;
constexpr std::uint64_t kMinute = 60;

// Units are case-sensitive: "5M" gets no unit here and is refused by Period::parse.
std::optional<std::uint64_t> unit_seconds(char c) {
  switch (c) {
    case 's':
      return 1;
    case 'm':
      return kMinute;
    case 'h':
      return kHour;
    case 'd':
      return kDay;
    default:
      return std::nullopt;
  }
}

nanoseconds non_negative(nanoseconds d) {
  return d < nanoseconds::zero() ? nanoseconds::zero() : d;
}

// The cast drops the fraction, so 0.9 s gives 0, and a negative span is raised to 0.
std::int64_t whole_secs_non_negative(nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();  // toward zero
  return s < 0 ? 0 : s;
}

// The boundary strictly after now for the calendar kinds: at exactly midnight a daily cap gets the
// following midnight, a full 86400 s away. A rolling cap has no boundary and yields now;
// secs_until_reset returns before calling here in that case.
core::UtcTime next_reset(BudgetReset r, core::UtcTime now) {
  switch (r) {
    case BudgetReset::kDaily:
      return start_of_utc_day(now) + days(1);
    case BudgetReset::kWeekly:
      return start_of_utc_iso_week(now) + days(7);
    case BudgetReset::kMonthly: {
      const std::chrono::year_month_day ymd{std::chrono::floor<days>(now)};
      // Adding to a year_month carries into the year (2026-12 becomes 2027-01) and avoids dates
      // that do not exist, such as 31 February when starting from 31 January.
      const auto next = std::chrono::year_month{ymd.year(), ymd.month()} + std::chrono::months(1);
      return core::UtcTime(sys_days(next / 1));
    }
    case BudgetReset::kRolling:
      break;
  }
  return now;
}

// The fields of a cap through either record reader (TOML or JSON; same interface).
template <class Reader>
auto read_cap_fields(Reader& r) {
  std::optional<core::CapId> id;
  // The two readers pass different node types, so the branch is chosen at compile time and the
  // other one is not instantiated for that node.
  r.req("id", id, [](const auto& node, std::string_view path) {
    if constexpr (std::is_same_v<std::decay_t<decltype(node)>, toml::node>) {
      return core::read_toml_value<core::CapId>(node, path);
    } else {
      return core::read_json_value<core::CapId>(node, path);
    }
  });
  // A placeholder until the id is read; finish() refuses the record when it was not.
  Cap c{.id = id.value_or(*core::CapId::parse("_"))};
  r.opt("scope", c.scope);
  // The record holds the period as text but the cap stores seconds, so this field needs its own
  // conversion. Read errors and parse errors are both reduced to a message string, the one error
  // type the lambda returns.
  r.req("period", c.period_secs, [](const auto& node, std::string_view path) {
    using R = core::Result<std::uint64_t, std::string>;
    std::string text;
    if constexpr (std::is_same_v<std::decay_t<decltype(node)>, toml::node>) {
      auto s = core::read_toml_value<std::string>(node, path);
      if (!s) return R(core::Err(s.error().message));
      text = std::move(*s);
    } else {
      auto s = core::read_json_value<std::string>(node, path);
      if (!s) return R(core::Err(s.error().message));
      text = std::move(*s);
    }
    auto p = Period::parse(text);
    if (!p) return R(core::Err(p.error().to_string()));
    return R(*p);
  });
  r.req("limit_cents", c.limit_cents);
  r.req("action", c.action);
  r.opt("alert_channels", c.alert_channels);
  r.opt("reset", c.reset);
  r.opt("team_id", c.team_id);
  if (id) c.id = std::move(*id);
  return r.finish(std::move(c));
}

// The views point into the static kFieldNames array, so they stay valid after the return. The
// order matters for caps written as positional arrays.
std::vector<std::string_view> cap_keys() {
  return {Cap::kFieldNames.begin(), Cap::kFieldNames.end()};
}

}  // namespace

std::string PolicyError::to_string() const {
  switch (kind) {
    case PolicyErrorKind::kInvalidPeriod:
      return "invalid period: " + text;
    case PolicyErrorKind::kInvalidAction:
      return "invalid cap action: " + text + " (want alert|block|require_approval)";
    case PolicyErrorKind::kInvalidLimit:
      return fmt::format("invalid budget limit_cents: {} (must be > 0)", number);
    case PolicyErrorKind::kInvalidKeyId:
      return "key id not usable as a cap id: " + text + " (allowed: a-z A-Z 0-9 _ -)";
    case PolicyErrorKind::kMailboxClosed:
      return "policy mailbox closed";
  }
  // Reached only if kind holds a value outside the enumerators, as each listed case returns.
  return "policy error";
}

std::string PolicyError::debug_string() const {
  switch (kind) {
    case PolicyErrorKind::kInvalidPeriod:
      return "InvalidPeriod(" + core::debug_quoted(text) + ")";
    case PolicyErrorKind::kInvalidAction:
      return "InvalidAction(" + core::debug_quoted(text) + ")";
    case PolicyErrorKind::kInvalidLimit:
      return fmt::format("InvalidLimit({})", number);
    case PolicyErrorKind::kInvalidKeyId:
      return "InvalidKeyId(" + core::debug_quoted(text) + ")";
    case PolicyErrorKind::kMailboxClosed:
      return "MailboxClosed";
  }
  return "PolicyError";
}

std::ostream& operator<<(std::ostream& os, const PolicyError& e) { return os << e.to_string(); }

core::Result<std::uint64_t, PolicyError> Period::parse(std::string_view text) {
  // Text that is not valid UTF-8 is left untrimmed and is quoted that way in the error. It cannot
  // parse in any case, because the accepted characters are all ASCII.
  const std::string_view t = core::is_valid_utf8(text) ? core::trim_space(text) : text;
  auto fail = [&] { return core::Err(PolicyError::invalid_period(t)); };
  // The shortest period is one digit and a unit. This check also keeps back() and front() below
  // from being called on an empty view.
  if (t.size() < 2) return fail();
  const auto unit = unit_seconds(t.back());
  if (!unit) return fail();
  std::string_view count = t.substr(0, t.size() - 1);
  // Only one sign is removed: "++5s" leaves "+5", which fails the digit check, and "+s" leaves
  // nothing, which fails the next line.
  if (count.front() == '+') count.remove_prefix(1);
  if (count.empty()) return fail();
  std::uint64_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return fail();
    // Both steps are checked, so a count above 18446744073709551615 is refused instead of wrapping
    // to a small period.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, unsigned(c - '0'), &n)) {
      return fail();
    }
  }
  std::uint64_t secs = 0;
  // The count may fit while its seconds do not: 213503982334601d still fits 64 bits,
  // 213503982334602d does not.
  if (__builtin_mul_overflow(n, *unit, &secs)) return fail();
  return secs;
}

// Zero is divisible by every unit, so without the s > 0 tests it would print as "0d". For 5400 the
// day and hour tests fail and the minute test gives "90m".
std::string format_period(std::uint64_t s) {
  if (s > 0 && s % kDay == 0) return fmt::format("{}d", s / kDay);
  if (s > 0 && s % kHour == 0) return fmt::format("{}h", s / kHour);
  if (s > 0 && s % kMinute == 0) return fmt::format("{}m", s / kMinute);
  return fmt::format("{}s", s);
}

std::string write_period(std::uint64_t s) {
  if (s % kDay == 0) return fmt::format("{}d", s / kDay);
  if (s % kHour == 0) return fmt::format("{}h", s / kHour);
  return fmt::format("{}s", s);
}

core::UtcTime start_of_utc_day(core::UtcTime t) { return core::utc_day_start(t); }

// The ISO encoding runs from 1 for Monday to 7 for Sunday, so Sunday 2026-03-15 goes back 6 days
// to Monday 2026-03-09. Using floor rather than truncation keeps dates before 1970 on the right
// day.
core::UtcTime start_of_utc_iso_week(core::UtcTime t) {
  const auto day = std::chrono::floor<days>(t);
  const unsigned since_monday = std::chrono::weekday(day).iso_encoding() - 1;
  return core::UtcTime(day - days(since_monday));
}

core::UtcTime start_of_utc_month(core::UtcTime t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<days>(t)};
  return core::UtcTime(sys_days(ymd.year() / ymd.month() / 1));
}

nanoseconds Cap::window_len(core::UtcTime now) const {
  switch (reset) {
    case BudgetReset::kRolling: {
      constexpr std::uint64_t kMaxSecs =
          static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
      // Nanoseconds in 64 bits reach about 9223372036 s, so a longer period is capped here, before
      // the conversion could overflow.
      if (period_secs > kMaxSecs) return nanoseconds::max();
      return std::chrono::seconds(static_cast<std::int64_t>(period_secs));
    }
    case BudgetReset::kDaily:
      return non_negative(now - start_of_utc_day(now));
    case BudgetReset::kWeekly:
      return non_negative(now - start_of_utc_iso_week(now));
    case BudgetReset::kMonthly:
      return non_negative(now - start_of_utc_month(now));
  }
  return nanoseconds::zero();
}

std::optional<std::int64_t> Cap::secs_until_reset(core::UtcTime now) const {
  if (is_rolling(reset)) return std::nullopt;
  return whole_secs_non_negative(next_reset(reset, now) - now);
}

void to_json(nlohmann::ordered_json& j, const SerializableCap& c) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output keys.
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["period"] = c.period;
  j["limit_cents"] = c.limit_cents;
  j["used_cents"] = c.used_cents;
  j["remaining_cents"] = c.remaining_cents;
  j["action"] = c.action;
  j["reset"] = c.reset;
  // The key is written even when there is no value: a default-constructed JSON value is null.
  j["secs_until_reset"] =
      c.secs_until_reset ? nlohmann::ordered_json(*c.secs_until_reset) : nlohmann::ordered_json();
}

void to_json(nlohmann::ordered_json& j, const SerializableSnapshot& s) {
  j = nlohmann::ordered_json::object();
  // Set to an array first so that a snapshot without caps gives [] rather than null.
  j["caps"] = nlohmann::ordered_json::array();
  for (const auto& c : s.caps) j["caps"].push_back(c);
  j["kill_switch_global"] = s.kill_switch_global;
}

}  // namespace quillbeck::policy

namespace quillbeck::core {

Result<policy::Cap, TomlError> TomlValue<policy::Cap>::read(const toml::node& n,
                                                            std::string_view path) {
  RecordReader r(n, std::string(path), policy::cap_keys());
  return policy::read_cap_fields(r);
}

Result<policy::Cap, JsonReadError> JsonValue<policy::Cap>::read(const nlohmann::json& v,
                                                                std::string_view path) {
  JsonRecordReader r(v, std::string(path), policy::cap_keys());
  return policy::read_cap_fields(r);
}

}  // namespace quillbeck::core
