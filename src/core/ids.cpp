/*
 * Holds the identifier rule, the texts of its errors, the making of generated ids and the reading
 * of cap ids from TOML and JSON. Both readers check the type first, then pass the string to
 * CapId::parse, which applies check_id, and turn a refusal into their own error type.
 */
#include "core/ids.hpp"

#include "core/uuid.hpp"

namespace quillbeck::core {

std::string_view to_string(IdError e) noexcept {
  switch (e) {
    case IdError::kEmpty:
      return "id must be non-empty";
    case IdError::kInvalidChar:
      return "id contains invalid characters; allowed: a-z A-Z 0-9 _ -";
  }
  // Reached only by a value outside the enumerators.
  return "invalid id";
}

std::string_view debug_name(IdError e) noexcept {
  switch (e) {
    case IdError::kEmpty:
      return "Empty";
    case IdError::kInvalidChar:
      return "InvalidChar";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, IdError e) { return os << to_string(e); }

Result<void, IdError> check_id(std::string_view text) noexcept {
  // Tested first because the loop below would accept an empty text.
  if (text.empty()) return Err{IdError::kEmpty};
  for (unsigned char c : text) {
    // Any byte of a multi-byte UTF-8 sequence is >= 0x80, so non-ASCII text fails here too.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return Err{IdError::kInvalidChar};
  }
  return Ok{};
}

std::string make_generated_id(std::string_view prefix) {
  // Sized once for both parts, which are then written in place: a 4-character prefix and the UUID
  // text make 40 characters.
  std::string id(prefix.size() + Uuid::kTextSize, '\0');
  prefix.copy(id.data(), prefix.size());
  new_uuid_v7().write_text(id.data() + prefix.size());
  return id;
}

Result<CapId, TomlError> TomlValue<CapId>::read(const toml::node& n, std::string_view path) {
  const auto* s = n.as_string();
  if (s == nullptr) return Err(toml_type_error(n, path, "a string"));
  auto id = CapId::parse(s->get());
  if (!id) return Err(toml_value_error(n, path, std::string(to_string(id.error()))));
  return std::move(*id);
}

Result<CapId, JsonReadError> JsonValue<CapId>::read(const nlohmann::json& v,
                                                    std::string_view path) {
  if (!v.is_string()) return Err(json_type_error(v, path, "a string"));
  // The string check above must come first, as get_ref throws when the stored type differs.
  auto id = CapId::parse(v.get_ref<const std::string&>());
  if (!id) return Err(JsonReadError{std::string(to_string(id.error())), std::string(path)});
  return std::move(*id);
}

}  // namespace quillbeck::core
