/*
 * Reads single fields from a parsed JSON object and returns either the value or a message the
 * caller can put into its refusal. Handlers check first that the body is an object, since a lookup
 * in other JSON values finds nothing and would be reported as a missing field.
 */
#include "panel/routes_body.hpp"

namespace quillbeck::panel::routes {

namespace {

// A number under "action" gives "action: invalid type: number, expected a string".
std::string wrong_type(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return std::string(key) + ": invalid type: " + v.type_name() + ", expected " + std::string(want);
}

}  // namespace

core::Result<std::string, std::string> required_string(const nlohmann::json& obj,
                                                       std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::Err{"missing field `" + std::string(key) + "`"};
  // A null value ends here as a wrong type, not as a missing field.
  if (!it->is_string()) return core::Err{wrong_type(key, *it, "a string")};
  return it->get<std::string>();
}

core::Result<bool, std::string> required_bool(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return core::Err{"missing field `" + std::string(key) + "`"};
  if (!it->is_boolean()) return core::Err{wrong_type(key, *it, "a boolean")};
  return it->get<bool>();
}

// The result has two levels: an error for a wrong type, and otherwise an optional that may be
// empty. Callers have to test both.
core::Result<std::optional<std::string>, std::string> optional_string(const nlohmann::json& obj,
                                                                      std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return core::Err{wrong_type(key, *it, "a string")};
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace quillbeck::panel::routes
