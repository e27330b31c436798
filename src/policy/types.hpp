#pragma once
// The policy engine's vocabulary: caps with their periods and window kinds, the UTC calendar
// arithmetic of calendar windows, the policy errors, and the records the engine's actor is
// seeded with and answers snapshots in.
//
// Plain values, safe to copy between threads; every function here is pure.
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::policy {

enum class PolicyErrorKind {
  kInvalidPeriod,  // text: the trimmed period text
  kInvalidAction,  // text: the action text
  kInvalidLimit,   // number: the limit
  kInvalidKeyId,   // text: the key id
  kMailboxClosed,
};

struct PolicyError {
  PolicyErrorKind kind;
  std::string text;
  std::int64_t number = 0;

  static PolicyError invalid_period(std::string_view t) {
    return {PolicyErrorKind::kInvalidPeriod, std::string(t)};
  }
  static PolicyError invalid_action(std::string_view t) {
    return {PolicyErrorKind::kInvalidAction, std::string(t)};
  }
  static PolicyError invalid_limit(std::int64_t n) {
    return {PolicyErrorKind::kInvalidLimit, {}, n};
  }
  static PolicyError invalid_key_id(std::string_view t) {
    return {PolicyErrorKind::kInvalidKeyId, std::string(t)};
  }
  static PolicyError mailbox_closed() { return {PolicyErrorKind::kMailboxClosed, {}}; }

  // "invalid period: {text}", "invalid cap action: {text} (want alert|block|require_approval)",
  // "invalid budget limit_cents: {n} (must be > 0)", "key id not usable as a cap id: {text}
  // (allowed: a-z A-Z 0-9 _ -)", "policy mailbox closed".
  std::string to_string() const;
  // The variant name and its payload: InvalidPeriod("5x"), MailboxClosed.
  std::string debug_string() const;
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};
std::ostream& operator<<(std::ostream& os, const PolicyError& e);

// Period text: optional white space around a count (ASCII digits, an optional leading '+', fitting
// 64 bits) and one unit letter s, m, h or d. The result is whole seconds. A count whose seconds
// do not fit 64 bits is refused like any other bad text.
struct Period {
  [[nodiscard]] static core::Result<std::uint64_t, PolicyError> parse(std::string_view text);
};

// The largest unit that divides the seconds exactly: 1d, 90m, 2m; zero is "0s".
std::string format_period(std::uint64_t secs);
// How the caps editor writes a period: days when divisible by 86400 (zero is "0d"), else hours,
// else seconds (no minutes).
std::string write_period(std::uint64_t secs);

enum class BudgetReset { kRolling, kDaily, kWeekly, kMonthly };

constexpr std::string_view as_str(BudgetReset r) noexcept;
constexpr bool is_rolling(BudgetReset r) noexcept { return r == BudgetReset::kRolling; }

core::UtcTime start_of_utc_day(core::UtcTime t);
core::UtcTime start_of_utc_iso_week(core::UtcTime t);
core::UtcTime start_of_utc_month(core::UtcTime t);

struct Cap {
  core::CapId id;
  core::ScopePredicate scope{};
  std::uint64_t period_secs = 0;
  std::int64_t limit_cents = 0;
  core::Action action = core::Action::kAlert;
  std::vector<std::string> alert_channels{};
  BudgetReset reset = BudgetReset::kRolling;
  std::optional<std::int64_t> team_id{};

  static constexpr std::array<std::string_view, 8> kFieldNames{
      "id", "scope", "period", "limit_cents", "action", "alert_channels", "reset", "team_id"};

  // The length of the current window at now: the period for a rolling cap, else the time since
  // the last UTC day, ISO week or month start (never negative).
  std::chrono::nanoseconds window_len(core::UtcTime now) const;
  // Whole seconds to the next calendar reset; none for a rolling cap.
  std::optional<std::int64_t> secs_until_reset(core::UtcTime now) const;

  friend bool operator==(const Cap&, const Cap&) = default;
};

// The actor's seed and the payload of a state replacement.
struct PolicyState {
  std::vector<Cap> caps;
  bool kill_switch_global = false;
};

struct SerializableCap {
  std::string id;
  std::string period;
  std::int64_t limit_cents = 0;
  std::int64_t used_cents = 0;
  std::int64_t remaining_cents = 0;
  std::string action;
  std::string reset;
  std::optional<std::int64_t> secs_until_reset;
  friend bool operator==(const SerializableCap&, const SerializableCap&) = default;
};

struct SerializableSnapshot {
  std::vector<SerializableCap> caps;
  bool kill_switch_global = false;
  friend bool operator==(const SerializableSnapshot&, const SerializableSnapshot&) = default;
};

// JSON in declared key order; secs_until_reset null when none.
void to_json(nlohmann::ordered_json& j, const SerializableCap& c);
void to_json(nlohmann::ordered_json& j, const SerializableSnapshot& s);

}  // namespace quillbeck::policy

namespace quillbeck::core {
template <>
struct EnumTexts<policy::BudgetReset> {
  static constexpr std::array<std::string_view, 4> kTexts{"rolling", "daily", "weekly", "monthly"};
};
// A cap from a [[cap]] table (or its positional array form) and from the panel's JSON body.
template <>
struct TomlValue<policy::Cap> {
  static Result<policy::Cap, TomlError> read(const toml::node& n, std::string_view path);
};
template <>
struct JsonValue<policy::Cap> {
  static Result<policy::Cap, JsonReadError> read(const nlohmann::json& v, std::string_view path);
};
}  // namespace quillbeck::core

namespace quillbeck::policy {
constexpr std::string_view as_str(BudgetReset r) noexcept { return core::enum_to_text(r); }
}  // namespace quillbeck::policy
