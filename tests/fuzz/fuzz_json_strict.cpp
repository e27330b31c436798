// The strict JSON reader every reader of outside JSON goes through. A text it accepts is one JSON
// document nlohmann accepts too, its value prints and reads back to itself, and refusing repeated
// keys only ever refuses more. Its errors name a position inside the text (column 0: before the
// line's first character).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_strict.hpp"
#include "fuzz_input.hpp"

namespace core = quillbeck::core;
using nlohmann::json;

namespace {

void check_error(const core::JsonParseError& e, std::string_view text) {
  QB_FUZZ_CHECK(!e.message.empty());
  QB_FUZZ_CHECK(e.line >= 1 && e.column <= text.size());
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  QB_FUZZ_CHECK(e.line <= lines + 1);
  QB_FUZZ_CHECK(!e.to_string().empty());
}

// Arrays and objects open around the deepest point of a value.
std::size_t depth_of(const json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : v) {
    const std::size_t d = depth_of(child);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = core::parse_json(text);
  const auto lenient = core::parse_json(text, core::JsonParseOptions{.allow_duplicate_keys = true});

  if (!strict) check_error(strict.error(), text);
  if (!lenient) {
    check_error(lenient.error(), text);
    QB_FUZZ_CHECK(!strict);
    return 0;
  }
  // Only a syntax nlohmann reads, and never nested past the limit.
  QB_FUZZ_CHECK(json::accept(text));
  QB_FUZZ_CHECK(depth_of(*lenient) <= core::kMaxJsonDepth);
  if (strict) QB_FUZZ_CHECK(*strict == *lenient);

  // The value prints as JSON that reads back to an equal value, and prints the same again.
  const std::string printed = lenient->dump();
  const auto reread = core::parse_json(printed);
  QB_FUZZ_CHECK(reread.has_value());
  QB_FUZZ_CHECK(*reread == *lenient);
  QB_FUZZ_CHECK(reread->dump() == printed);
  return 0;
}
