#pragma once
// The audit enumerations and the audit event: one row of the audit table.
//
// Enumerations travel as their snake_case texts (TOML, JSON, database) and are read back only
// from exactly those texts; see enum_text.hpp for the TOML/JSON readers and JSON writing.
// An AuditEvent is moved, never shared: the producer builds it and hands it to the audit
// writer, which then owns it.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/ids.hpp"
#include "core/peer.hpp"
#include "core/tag_map.hpp"
#include "core/time.hpp"

namespace quillbeck::core {

// What a cap or key budget does when its limit would be exceeded.
enum class Action { kAlert, kBlock, kRequireApproval };

// Who produced an audit event: the provider proxy, or a client of the agent SDK interface
// naming itself in its spend report.
enum class Source { kProxy, kSdkPython, kSdkTs, kLangchain, kMcp };

// What became of a request, in the order used wherever outcomes are listed.
enum class Outcome {
  kSuccess,
  kClientCancelled,
  kUpstreamError,
  kUpstreamUnreachable,
  kKillSwitched,
  kPolicyCheckSkipped,
  kPolicyUnavailable,
  kCapBlocked,
  kApprovalGranted,
  kApprovalDenied,
  kApprovalTimeout,
};

template <>
struct EnumTexts<Action> {
  static constexpr std::array<std::string_view, 3> kTexts{"alert", "block", "require_approval"};
};
template <>
struct EnumTexts<Source> {
  static constexpr std::array<std::string_view, 5> kTexts{"proxy", "sdk_python", "sdk_ts",
                                                          "langchain", "mcp"};
};
template <>
struct EnumTexts<Outcome> {
  static constexpr std::array<std::string_view, 11> kTexts{
      "success",        "client_cancelled",     "upstream_error",    "upstream_unreachable",
      "kill_switched",  "policy_check_skipped", "policy_unavailable", "cap_blocked",
      "approval_granted", "approval_denied",    "approval_timeout"};
};

constexpr std::string_view to_string(Action a) noexcept { return enum_to_text(a); }
constexpr std::string_view to_string(Source s) noexcept { return enum_to_text(s); }
constexpr std::string_view to_string(Outcome o) noexcept { return enum_to_text(o); }
constexpr std::optional<Action> parse_action(std::string_view t) noexcept {
  return enum_from_text<Action>(t);
}
constexpr std::optional<Source> parse_source(std::string_view t) noexcept {
  return enum_from_text<Source>(t);
}
constexpr std::optional<Outcome> parse_outcome(std::string_view t) noexcept {
  return enum_from_text<Outcome>(t);
}
inline std::ostream& operator<<(std::ostream& os, Action a) { return os << to_string(a); }
inline std::ostream& operator<<(std::ostream& os, Source s) { return os << to_string(s); }
inline std::ostream& operator<<(std::ostream& os, Outcome o) { return os << to_string(o); }

// One audit row. Field names are those of the table columns they fill.
struct AuditEvent {
  RequestId request_id;  // stored as both id and request_id
  UtcTime ts;            // when the producer built the event
  AgentId agent_id;
  std::string provider;
  std::optional<std::string> model;
  Source source = Source::kProxy;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::int64_t> actual_cost_cents;  // absent when no usage was known
  std::string decision;                           // a decision text (decision.hpp)
  std::vector<CapId> binding_caps;
  TagMap tags;  // redacted by the audit writer just before the insert
  std::optional<std::int32_t> upstream_status;
  std::optional<std::int64_t> duration_ms;
  Outcome outcome = Outcome::kSuccess;
  std::optional<PeerInfo> peer;  // only for spend reports whose calling process was identified
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::int64_t> team_id;  // absent: the writer attributes the agent's team

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

}  // namespace quillbeck::core
