/*
 * Formats delivery errors and masks secrets in text.
 */
#include "alerts/transport.hpp"

namespace quillbeck::alerts {

std::string TransportError::to_string() const {
  return (is_retryable() ? "retryable transport error: " : "permanent transport error: ") + text;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMark = "[redacted]";
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    // The search resumes behind the inserted mark; a secret such as "red" would otherwise match
    // inside the mark and loop forever.
    for (auto pos = text.find(s); pos != std::string::npos;
         pos = text.find(s, pos + kMark.size())) {
      text.replace(pos, s.size(), kMark);
    }
  }
  return text;
}

}  // namespace quillbeck::alerts
