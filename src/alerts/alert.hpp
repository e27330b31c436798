#pragma once
// Alert: one notice an operator should hear about at once (a blocked request, an approval an
// agent waits for, caps past their alert point, a cost outlier), with its JSON form.
//
// An Alert is a plain value: copied into each delivery task, never changed after it is built.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/enum_text.hpp"
#include "core/time.hpp"

namespace quillbeck::alerts {

enum class AlertKind {
  kCapAlert,
  kCapBlocked,
  kKillSwitchToggled,
  kDriftDetected,
  kApprovalRequested,
  kSpendAnomaly,
};

enum class Severity { kInfo, kWarning, kCritical };

// "Cap Blocked", "Spend Anomaly", ...: the text form used in human-readable messages.
std::string_view kind_title(AlertKind kind) noexcept;
// "Info", "Warning", "Critical".
std::string_view severity_title(Severity severity) noexcept;

struct Alert {
  core::UtcTime ts;  // when the producer built the alert
  AlertKind kind = AlertKind::kCapAlert;
  Severity severity = Severity::kInfo;
  // The producer's details; an object in practice. nlohmann::json keeps object members in
  // ascending key order, which is the order they are written in.
  nlohmann::json payload = nlohmann::json::object();

  // The payload's "agent_id" / "message" member when it is a JSON string; none otherwise
  // (member missing, not a string, payload not an object).
  std::optional<std::string> agent_id() const;
  std::optional<std::string> message() const;

  // {"ts":"...Z","kind":"cap_blocked","severity":"critical","payload":{...}}: compact, members
  // in that order. Throws nlohmann::json::type_error when the payload holds invalid UTF-8.
  std::string to_json_text() const;
  // The alert time as stored and mailed: RFC 3339 ending in "+00:00".
  std::string ts_text() const;
};

// Compact JSON of a value with invalid UTF-8 replaced by U+FFFD: never throws.
std::string dump_lenient(const nlohmann::json& value);

}  // namespace quillbeck::alerts

template <>
struct quillbeck::core::EnumTexts<quillbeck::alerts::AlertKind> {
  static constexpr std::array<std::string_view, 6> kTexts{"cap_alert",           "cap_blocked",
                                                          "kill_switch_toggled", "drift_detected",
                                                          "approval_requested",  "spend_anomaly"};
};

template <>
struct quillbeck::core::EnumTexts<quillbeck::alerts::Severity> {
  static constexpr std::array<std::string_view, 3> kTexts{"info", "warning", "critical"};
};
