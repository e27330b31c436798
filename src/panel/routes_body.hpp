#pragma once
// Small readers for the fields of the panel's JSON bodies, with the JSON reader's wording
// ("missing field `x`", "invalid type: ..., expected ..."). Keys not asked for are ignored.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::panel::routes {

core::Result<std::string, std::string> required_string(const nlohmann::json& obj,
                                                       std::string_view key);
core::Result<bool, std::string> required_bool(const nlohmann::json& obj, std::string_view key);
// Absent or null: none.
core::Result<std::optional<std::string>, std::string> optional_string(const nlohmann::json& obj,
                                                                      std::string_view key);

}  // namespace quillbeck::panel::routes
