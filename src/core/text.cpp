/*
 * Checks, repairs, trims and quotes text. Two decoders share the work: valid_prefix and
 * write_utf8_lossy need only lengths and call utf8_char_length, while trim_space and debug_quoted
 * also need the code point and call decode. Lossy decoding has a single writer, write_utf8_lossy,
 * and the two string forms are layered over it. No state is kept between calls.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace quillbeck::core {
namespace {

// Decodes the code point at s[i]; returns its length in bytes, or 0 when the bytes there are not
// well-formed UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Plain char may be signed, and a negative value would pass the ASCII test below, hence the
  // cast.
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes; the last check uses it to refuse
    // overlong forms.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    // Leads F5 to F7 get through here as well and fall to the upper bound in the last check.
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // C0 AF gives 0x2F, below its min of 0x80, and ED A0 80 gives the surrogate 0xD800, so both
  // return 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Returns the offset of the first ill-formed sequence, or n when there is none. After each single
// character the eight-byte stride is tried again.
std::size_t valid_prefix(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the word at any alignment; the mask is the same for each byte, so byte order
      // does not matter.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The stride can end exactly at n, and utf8_char_length needs at least one byte.
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = utf8_char_length(p + i, n - i, &bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  return valid_prefix(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::size_t write_utf8_lossy(std::string_view bytes, char* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  char* w = out;
  std::size_t i = 0;
  while (i < n) {
    // When good is 0 the bytes at i are ill-formed and the inner loop takes at least one of them,
    // so each round advances.
    const std::size_t good = valid_prefix(p + i, n - i);
    std::memcpy(w, p + i, good);
    w += good;
    i += good;
    // A run of ill-formed subsequences, one U+FFFD each.
    while (i < n) {
      std::size_t bad = 1;
      if (utf8_char_length(p + i, n - i, &bad) != 0) break;
      w[0] = '\xef';
      w[1] = '\xbf';
      w[2] = '\xbd';
      w += 3;
      // For E2 82 78 bad is 2: one U+FFFD stands for both bytes, and the loop then stops at the
      // 78.
      i += bad;
    }
  }
  return static_cast<std::size_t>(w - out);
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const std::size_t base = out.size();
  // Grows to the worst case, then cuts back: 61 FF 62 makes room for 9 bytes and keeps 5. bytes
  // must not view out itself, since resize may move its storage.
  out.resize(base + 3 * bytes.size());
  out.resize(base + write_utf8_lossy(bytes, out.data() + base));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = decode(s, k, cp);
    // The character must end exactly at end. For 20 80 the decode at 0 covers one byte of two, so
    // trimming stops instead of cutting the stray byte.
    if (n == 0 || k + n != end || !is_space(cp)) break;
    end = k;
  }
  // A view into the caller's storage; text of blanks alone gives an empty one, as start has
  // reached the end.
  return s.substr(start, end - start);
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // Consumes one byte only, so a truncated E2 82 shows as two escapes.
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  // Must come before the stream: inf has neither point nor exponent and would gain a ".0" below.
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::ostringstream os;
  os.precision(17);
  os << v;
  std::string s = os.str();
  // 1 becomes 1.0, while 1e+20 has an exponent and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(texts[i]);
  }
  return out + "]";
}

}  // namespace quillbeck::core
