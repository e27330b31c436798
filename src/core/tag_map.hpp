#pragma once
// TagMap: a request's tags, name -> value. Names are compared exactly (case-sensitive).
//
// The hash and equality are transparent, so find()/contains() with a std::string_view or a
// literal look a tag up without building a std::string: the scope test runs for every cap and
// rule on every request and must not allocate.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_strict.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::core {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
};

using TagMap = std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>>;

// The entries ordered by name: the order in which tags are written.
std::vector<const TagMap::value_type*> sorted_tags(const TagMap& tags);

// TOML: a table of strings. JSON: an object of strings. Anything else is a type error.
template <>
struct TomlValue<TagMap> {
  static Result<TagMap, TomlError> read(const toml::node& n, std::string_view path);
};
template <>
struct JsonValue<TagMap> {
  static Result<TagMap, JsonReadError> read(const nlohmann::json& v, std::string_view path);
};

}  // namespace quillbeck::core
