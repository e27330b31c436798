#pragma once
// The small enumerations travel as lower-case snake_case texts in TOML, JSON and the database,
// and readers accept exactly those spellings. An enumeration opts in by specialising EnumTexts
// with its texts in declaration order (the enumerators must be 0, 1, 2, ...):
//
//   template <> struct EnumTexts<Action> {
//     static constexpr std::array<std::string_view, 3> kTexts{"alert", "block", "require_approval"};
//   };
//
// and then gets enum_to_text / enum_from_text, the TOML and JSON value readers (an unknown
// text is refused with a message listing the accepted ones), JSON writing and fmt formatting as
// the text.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_strict.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::core {

template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTexts<E>::kTexts; };

template <TextEnum E>
constexpr std::string_view enum_to_text(E e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < EnumTexts<E>::kTexts.size() ? EnumTexts<E>::kTexts[i] : std::string_view("?");
}

// Exact, case-sensitive match against the accepted texts.
template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) noexcept {
  const auto& texts = EnumTexts<E>::kTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "unknown value `Mask`, expected one of `off`, `mask`, `hash`"
template <TextEnum E>
std::string enum_unknown_text_error(std::string_view text) {
  std::string msg = "unknown value `";
  msg += text;
  msg += "`, expected one of ";
  bool first = true;
  for (std::string_view t : EnumTexts<E>::kTexts) {
    if (!first) msg += ", ";
    first = false;
    msg += '`';
    msg += t;
    msg += '`';
  }
  return msg;
}

template <class E>
struct TomlValue<E, std::enable_if_t<TextEnum<E>>> {
  static Result<E, TomlError> read(const toml::node& n, std::string_view path) {
    const auto* s = n.as_string();
    if (s == nullptr) return Err(toml_type_error(n, path, "a string"));
    if (auto e = enum_from_text<E>(s->get())) return *e;
    return Err(toml_value_error(n, path, enum_unknown_text_error<E>(s->get())));
  }
};

template <class E>
struct JsonValue<E, std::enable_if_t<TextEnum<E>>> {
  static Result<E, JsonReadError> read(const nlohmann::json& v, std::string_view path) {
    if (!v.is_string()) return Err(json_type_error(v, path, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    if (auto e = enum_from_text<E>(s)) return *e;
    return Err(JsonReadError{enum_unknown_text_error<E>(s), std::string(path)});
  }
};

}  // namespace quillbeck::core

// JSON writing as the text, for json and ordered_json alike. Reading goes through
// read_json_value<E>, which reports an unknown text as an error value.
template <quillbeck::core::TextEnum E>
struct nlohmann::adl_serializer<E, void> {
  template <class BasicJsonType>
  static void to_json(BasicJsonType& j, E e) {
    j = std::string(quillbeck::core::enum_to_text(e));
  }
};

template <quillbeck::core::TextEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(E e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quillbeck::core::enum_to_text(e), ctx);
  }
};
