#pragma once
// Small text helpers every component shares: UTF-8 checks and lossy decoding, ASCII case and the
// visible-ASCII check of header values, white-space trimming, the quoted form in which values are
// shown inside messages and the value of a hexadecimal digit. Pure functions, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillbeck::core {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The length of the longest prefix of `s` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view s) noexcept;

// The length (1 to 4) of the well-formed UTF-8 character that the `n` bytes at `p` begin with
// (no overlong form, no surrogate, nothing above U+10FFFF), or 0 when they begin with none; then
// `*bad`, when asked for, is the length of the maximal ill-formed subpart there (at least 1).
// `n` is at least 1.
// Inline: scanners call it for every non-ASCII character.
inline std::size_t utf8_char_length(const unsigned char* p, std::size_t n,
                                    std::size_t* bad = nullptr) noexcept {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t ill = 1;  // the length of the ill-formed subpart, once known
  if (b0 < 0xe0) {      // two bytes: C2..DF, then 80..BF
    if (b0 >= 0xc2 && n >= 2 && (p[1] & 0xc0) == 0x80) return 2;
  } else if (b0 <= 0xf4) {
    // Three bytes (E0..EF) or four (F0..F4); the second byte's range excludes overlong forms,
    // surrogates and what lies above U+10FFFF.
    const unsigned lo = b0 == 0xe0 ? 0xa0 : b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xed ? 0x9f : b0 == 0xf4 ? 0x8f : 0xbf;
    if (n >= 2 && p[1] >= lo && p[1] <= hi) {
      ill = 2;
      if (n >= 3 && (p[2] & 0xc0) == 0x80) {
        if (b0 < 0xf0) return 3;
        ill = 3;
        if (n >= 4 && (p[3] & 0xc0) == 0x80) return 4;
      }
    }
  }
  if (bad != nullptr) *bad = ill;
  return 0;
}

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the substitution the WHATWG
// decoder makes: how text from a peer that need not be UTF-8 is shown or counted.
std::string utf8_lossy(std::string_view bytes);
// The same appended to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);
// The same into `out`, which must have room for 3 * bytes.size() (an ill-formed byte becomes at
// most the three bytes of U+FFFD); returns the bytes written.
std::size_t write_utf8_lossy(std::string_view bytes, char* out) noexcept;

// `s` with the ASCII letters A-Z in lower case; every other byte, non-ASCII ones included, as is.
std::string ascii_lower(std::string_view s);
// True when `a` and `b` are equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// True when every byte of `s` is a tab or visible ASCII (0x20..0x7E): the header values the daemon
// reads or passes on.
bool is_visible_ascii(std::string_view s) noexcept;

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
