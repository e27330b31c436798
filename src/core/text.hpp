#pragma once
// Small text helpers of the configuration readers and editors: UTF-8 checks, white-space trimming,
// the quoted form in which values are shown inside messages and the value of a hexadecimal digit.
// Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillbeck::core {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF; surrogates are the caller's
// concern).
void append_utf8(std::string& out, std::uint32_t cp);

// The text every reader of a UTF-8 file gives for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// `s` without leading and trailing Unicode white space (ASCII blanks and control spaces, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `s` must be UTF-8.
std::string_view trim_space(std::string_view s);

// `s` between double quotes, with a backslash before '"' and '\', "\t", "\r", "\n", "\0" for those
// characters and other control characters as "\u{hex}". Invalid UTF-8 bytes show as "\x{hex}".
std::string debug_quoted(std::string_view s);

// The texts in their debug_quoted form, comma-separated between square brackets: ["a", "b"].
std::string debug_quoted_list(const std::vector<std::string>& texts);

// A float as the readers show it in messages: shortest round-trip digits (17 significant), always
// with a decimal point or exponent; "NaN", "inf" and "-inf" for the special values.
std::string format_float(double v);

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quillbeck::core
