#pragma once
// Validated identifiers. An identifier is a non-empty text of ASCII letters, digits, '_' and
// '-', compared byte by byte (case-sensitive, never trimmed). Each type holds a text that
// passed the check when it was made; values are immutable and safe to share between threads.
//
// Generated identifiers are a four-character prefix and a version-7 UUID in lower-case
// hyphenated text ("qbr_0190b6c4-..."), 40 characters; those of one process sort in the order
// they were made.
#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::core {

enum class IdError {
  kEmpty,
  kInvalidChar,
};

// Display text: "id must be non-empty", "id contains invalid characters; ...".
std::string_view to_string(IdError e) noexcept;
// Debug text: the variant name ("Empty", "InvalidChar").
std::string_view debug_name(IdError e) noexcept;
std::ostream& operator<<(std::ostream& os, IdError e);

// The identifier rule. The empty text reports Empty, never InvalidChar.
[[nodiscard]] Result<void, IdError> check_id(std::string_view text) noexcept;

// The longest agent name the daemon takes from outside (the proxy's agent header). The rule above
// sets no length, but every name an outsider chooses is held in memory for a while, so a
// listener refuses a longer one as it refuses a name that breaks the rule.
inline constexpr std::size_t kMaxAgentIdLength = 256;

inline constexpr std::string_view kRequestIdPrefix = "qbr_";
inline constexpr std::string_view kApprovalIdPrefix = "qba_";
inline constexpr std::string_view kConsumptionIdPrefix = "qbc_";

// prefix + a new UUID from the process-wide version-7 generator. Safe from any thread.
std::string make_generated_id(std::string_view prefix);

template <class Tag>
class BasicId {
 public:
  // Copies the text when it satisfies the identifier rule.
  [[nodiscard]] static Result<BasicId, IdError> parse(std::string_view text) {
    if (auto ok = check_id(text); !ok) return Err{ok.error()};
    return BasicId(std::string(text));
  }

  // A fresh generated identifier (request and approval ids). Cannot fail.
  static BasicId generate()
    requires requires { Tag::kPrefix; }
  {
    return BasicId(make_generated_id(Tag::kPrefix));
  }

  const std::string& as_str() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }  // NOLINT: read-only view

  friend bool operator==(const BasicId&, const BasicId&) = default;
  friend std::strong_ordering operator<=>(const BasicId& a, const BasicId& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend bool operator==(const BasicId& a, std::string_view b) noexcept { return a.text_ == b; }

  friend std::ostream& operator<<(std::ostream& os, const BasicId& id) { return os << id.text_; }

 private:
  explicit BasicId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct AgentIdTag {};
struct CapIdTag {};
struct ApprovalIdTag {
  static constexpr std::string_view kPrefix = kApprovalIdPrefix;
};
struct RequestIdTag {
  static constexpr std::string_view kPrefix = kRequestIdPrefix;
};

using AgentId = BasicId<AgentIdTag>;
using CapId = BasicId<CapIdTag>;
using ApprovalId = BasicId<ApprovalIdTag>;
using RequestId = BasicId<RequestIdTag>;  // RequestId::generate() gives "qbr_" + UUID

// JSON: every identifier writes as a plain string (works for json and ordered_json).
template <class BasicJsonType, class Tag>
void to_json(BasicJsonType& j, const BasicId<Tag>& id) {
  j = id.as_str();
}

// Reading a cap id from TOML or JSON: a string that passes the identifier rule; a failed check
// is an error of the reader whose message is the IdError display text.
template <>
struct TomlValue<CapId> {
  static Result<CapId, TomlError> read(const toml::node& n, std::string_view path);
};
template <>
struct JsonValue<CapId> {
  static Result<CapId, JsonReadError> read(const nlohmann::json& v, std::string_view path);
};

}  // namespace quillbeck::core

template <class Tag>
struct std::hash<quillbeck::core::BasicId<Tag>> {
  std::size_t operator()(const quillbeck::core::BasicId<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.as_str());
  }
};

template <class Tag>
struct fmt::formatter<quillbeck::core::BasicId<Tag>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quillbeck::core::BasicId<Tag>& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.as_str(), ctx);
  }
};

template <>
struct fmt::formatter<quillbeck::core::IdError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(quillbeck::core::IdError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quillbeck::core::to_string(e), ctx);
  }
};
