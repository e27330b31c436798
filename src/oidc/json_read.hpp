#pragma once
// Reading JSON that comes from the provider: strict (a key given twice is refused) and with a
// nesting limit, so a hostile answer can neither smuggle a second value past the checks nor
// nest deeper than any real document does. Pure function, safe from any thread.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::oidc {

inline constexpr std::size_t kMaxJsonDepth = 32;

[[nodiscard]] core::Result<nlohmann::json, std::string> parse_provider_json(std::string_view text);

}  // namespace quillbeck::oidc
