/*
 * Renders an alert as text: titles come from tables indexed by enum value, and optional fields are
 * looked up in the JSON payload.
 */
#include "alerts/alert.hpp"

namespace quillbeck::alerts {
namespace {

// A missing key, a null or a number gives nullopt, while an empty string counts as present.
std::optional<std::string> string_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view kind_title(AlertKind kind) noexcept {
  // Entries must follow the enumerators' numeric order: 3 gives "Drift Detected", and 6 or more
  // gives "?".
  static constexpr std::array<std::string_view, 6> kTitles{"Cap Alert",           "Cap Blocked",
                                                           "Kill Switch Toggled", "Drift Detected",
                                                           "Approval Requested",  "Spend Anomaly"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kTitles.size() ? kTitles[i] : std::string_view("?");
}

std::string_view severity_title(Severity severity) noexcept {
  static constexpr std::array<std::string_view, 3> kTitles{"Info", "Warning", "Critical"};
  const auto i = static_cast<std::size_t>(severity);
  return i < kTitles.size() ? kTitles[i] : std::string_view("?");
}

std::optional<std::string> Alert::agent_id() const { return string_member(payload, "agent_id"); }
std::optional<std::string> Alert::message() const { return string_member(payload, "message"); }

std::string Alert::to_json_text() const {
  // ordered_json keeps insertion order, so ts comes first; plain json would sort the keys.
  nlohmann::ordered_json j;
  j["ts"] = core::format_rfc3339(ts, core::UtcOffset::kZ);
  j["kind"] = core::enum_to_text(kind);
  j["severity"] = core::enum_to_text(severity);
  j["payload"] = payload;
  return j.dump();
}

std::string Alert::ts_text() const { return core::format_rfc3339(ts); }

std::string dump_lenient(const nlohmann::json& value) {
  // Indent -1 keeps the output on one line, and invalid UTF-8 becomes U+FFFD where a default
  // dump() would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillbeck::alerts
