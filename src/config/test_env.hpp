#pragma once
// Test helper: an environment made of a fixed map, for the code that reads variables through an
// EnvLookup. Header-only; used by the test binaries of several components.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/schema.hpp"

namespace quillbeck::config::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quillbeck::config::testing
