/*
 * Turns TOML text into checked rate-limit rules, or into one error whose kind tells which step or
 * rule check failed. load_from_path() reads the file and hands its text to from_toml_str(), which
 * parses it, reads the records and returns them only after validate() accepts them. The TomlValue
 * specialization at the end converts a single table.
 */
#include "policy/ratelimits_file.hpp"

#include <unordered_set>

#include "core/text.hpp"
#include "policy/file_text.hpp"

namespace quillbeck::policy {

namespace {

// For errors without a system code; load_from_path() builds the kIo error itself because that one
// carries a code.
RateLimitsFileError fail(RateLimitsFileErrorKind kind, std::string detail) {
  return {kind, std::move(detail), {}};
}

}  // namespace

std::string RateLimitsFileError::to_string() const {
  switch (kind) {
    case RateLimitsFileErrorKind::kIo:
      return "io: " + detail;
    case RateLimitsFileErrorKind::kToml:
      return "toml: " + detail;
    case RateLimitsFileErrorKind::kDuplicateId:
      return "duplicate ratelimit id: " + detail;
    case RateLimitsFileErrorKind::kZeroWindow:
      return "ratelimit '" + detail + "': window_secs must be > 0";
    case RateLimitsFileErrorKind::kNoLimit:
      return "ratelimit '" + detail + "': at least one of max_requests / max_tokens is required";
  }
  return detail;
}

std::string RateLimitsFileError::debug_string() const {
  // Indexed by the enum's value, so the names must stay in the order in which
  // RateLimitsFileErrorKind declares its kinds.
  static constexpr const char* kNames[] = {"Io", "Toml", "DuplicateId", "ZeroWindow", "NoLimit"};
  return std::string(kNames[static_cast<int>(kind)]) + "(" + core::debug_quoted(detail) + ")";
}

std::ostream& operator<<(std::ostream& os, const RateLimitsFileError& e) {
  return os << e.to_string();
}

core::Result<RateLimitsFile, RateLimitsFileError> RateLimitsFile::load_from_path(
    const std::filesystem::path& path) {
  auto text = read_policy_file(path);
  if (!text) {
    return core::Err(
        RateLimitsFileError{RateLimitsFileErrorKind::kIo, text.error().message, text.error().code});
  }
  // The outer result tells whether reading failed, the inner optional whether there was any text;
  // no text gives an empty rule set, not an error.
  if (!text->has_value()) return RateLimitsFile{};
  return from_toml_str(**text);
}

core::Result<RateLimitsFile, RateLimitsFileError> RateLimitsFile::from_toml_str(
    std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::Err(fail(RateLimitsFileErrorKind::kToml, doc.error().to_string()));
  core::RecordReader r(*doc, "", {"ratelimit"});
  RateLimitsFile file;
  r.opt("ratelimit", file.ratelimit);
  auto read = r.finish(std::move(file));
  if (!read) return core::Err(fail(RateLimitsFileErrorKind::kToml, read.error().to_string()));
  if (auto v = read->validate(); !v) return core::Err(std::move(v).error());
  return std::move(*read);
}

core::Result<void, RateLimitsFileError> RateLimitsFile::validate() const {
  std::unordered_set<std::string_view> seen;
  for (const RateLimit& rule : ratelimit) {
    // Ids begin the limiter's bucket keys, so two rules with the same id and scope axes would
    // count into one bucket. The set's views point into this object's own strings, which outlive
    // it.
    if (!seen.insert(rule.id).second) {
      return core::Err(fail(RateLimitsFileErrorKind::kDuplicateId, rule.id));
    }
    if (rule.window_secs == 0)
      return core::Err(fail(RateLimitsFileErrorKind::kZeroWindow, rule.id));
    // Tests presence, not value: max_requests = 0 is a limit and passes here.
    if (!rule.max_requests && !rule.max_tokens) {
      return core::Err(fail(RateLimitsFileErrorKind::kNoLimit, rule.id));
    }
  }
  return core::Ok{};
}

}  // namespace quillbeck::policy

namespace quillbeck::core {

Result<policy::RateLimit, TomlError> TomlValue<policy::RateLimit>::read(const toml::node& n,
                                                                        std::string_view path) {
  RecordReader r(n, std::string(path),
                 {"id", "scope", "window_secs", "max_requests", "max_tokens"});
  // A limit left out stays unset, and check() then skips that test.
  policy::RateLimit rule;
  r.req("id", rule.id);
  r.opt("scope", rule.scope);
  r.req("window_secs", rule.window_secs);
  r.opt("max_requests", rule.max_requests);
  r.opt("max_tokens", rule.max_tokens);
  return r.finish(std::move(rule));
}

}  // namespace quillbeck::core
