#include "proxy/json_scan.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "core/json_strict.hpp"
#include "core/text.hpp"

namespace quillbeck::proxy {
namespace {

static_assert(JsonScanner::kMaxDepth == core::kMaxJsonDepth);
static_assert(JsonScanner::kMaxDepth % 64 == 0);

// Four hex digits at `p` (bounds checked by the caller).
int hex4(const char* p) noexcept {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = core::hex_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether a byte inside a string stands for itself: printable ASCII but quote and backslash.
constexpr bool plain_byte(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// plain_byte for every byte, looked up where bytes are read one at a time.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = plain_byte(static_cast<unsigned char>(c));
  return t;
}();

// The index of the first byte of s[i, n) that is not plain_byte (a quote, a backslash, a control
// character or a byte of a multi-byte character), or n. Eight bytes at a time: in each word a
// byte's high bit is set where the byte is 0x80 or more, below 0x20, or equal to a quote or a
// backslash (a zero byte after the XOR). The subtractions' borrows can mark a byte wrongly only
// above (after) a byte marked rightly, so the lowest mark is exact.
[[gnu::always_inline]] inline std::size_t plain_run_end(const unsigned char* s, std::size_t i,
                                                        std::size_t n) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t marks =
        (w | (w - kOnes * 0x20) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs;
    if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    i += 8;
  }
  while (i < n && kPlain[s[i]]) ++i;
  return i;
}

}  // namespace

JsonScanner::Token JsonScanner::fail(std::string_view what) {
  if (!failed_) {
    failed_ = true;
    std::size_t line = 1, col = 1;
    const std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    error_ = "syntax error at line " + std::to_string(line) + " column " + std::to_string(col) +
             ": " + std::string(what);
  }
  return Token::kError;
}

// Out of line: the message's formatting would weigh on value(), which runs for every value.
[[gnu::noinline, gnu::cold]] JsonScanner::Token JsonScanner::fail_depth() {
  return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

void JsonScanner::skip_ws() noexcept {
  while (pos_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
    ++pos_;
  }
}

JsonScanner::Token JsonScanner::after_value(Token t) {
  expect_ = depth_ == 0 ? Expect::kDone : Expect::kCommaOrEnd;
  return t;
}

JsonScanner::Token JsonScanner::next() {
  if (failed_) return Token::kError;
  for (;;) {
    skip_ws();
    const bool at_end = pos_ >= text_.size();
    const char c = at_end ? '\0' : text_[pos_];
    switch (expect_) {
      case Expect::kDone:
        if (at_end) return Token::kEnd;
        return fail("unexpected characters after the value");
      case Expect::kFirstValueOrEnd:
        if (c == ']') {
          ++pos_;
          --depth_;
          return after_value(Token::kEndArray);
        }
        return value();
      case Expect::kValue:
        return value();
      case Expect::kFirstKeyOrEnd:
      case Expect::kKey:
        if (c == '}' && expect_ == Expect::kFirstKeyOrEnd) {
          ++pos_;
          --depth_;
          return after_value(Token::kEndObject);
        }
        if (c != '"') return fail(at_end ? "unexpected end of input" : "expected a member name");
        if (!scan_string()) return Token::kError;
        skip_ws();
        if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':'");
        ++pos_;
        expect_ = Expect::kValue;
        return Token::kKey;
      case Expect::kCommaOrEnd: {
        const bool object = top_is_object();
        if (c == ',') {
          ++pos_;
          expect_ = object ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c == (object ? '}' : ']')) {
          ++pos_;
          --depth_;
          return after_value(object ? Token::kEndObject : Token::kEndArray);
        }
        return fail(at_end ? "unexpected end of input"
                           : (object ? "expected ',' or '}'" : "expected ',' or ']'"));
      }
    }
  }
}

// Inlined into next(), like the fast path of scan_string(): a token then costs one call.
[[gnu::always_inline]] inline JsonScanner::Token JsonScanner::value() {
  if (pos_ >= text_.size()) return fail("unexpected end of input");
  switch (text_[pos_]) {
    case '{':
    case '[': {
      const bool object = text_[pos_] == '{';
      if (depth_ >= kMaxDepth) return fail_depth();
      ++pos_;
      const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
      if (object) {
        kinds_[depth_ / 64] |= bit;
      } else {
        kinds_[depth_ / 64] &= ~bit;
      }
      ++depth_;
      expect_ = object ? Expect::kFirstKeyOrEnd : Expect::kFirstValueOrEnd;
      return object ? Token::kBeginObject : Token::kBeginArray;
    }
    case '"':
      if (!scan_string()) return Token::kError;
      return after_value(Token::kString);
    case 't':
      if (!literal("true")) return Token::kError;
      return after_value(Token::kTrue);
    case 'f':
      if (!literal("false")) return Token::kError;
      return after_value(Token::kFalse);
    case 'n':
      if (!literal("null")) return Token::kError;
      return after_value(Token::kNull);
    default:
      if (!scan_number()) return Token::kError;
      return after_value(Token::kNumber);
  }
}

bool JsonScanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    fail("invalid literal");
    return false;
  }
  pos_ += word.size();
  return true;
}

bool JsonScanner::scan_number() {
  const std::size_t n = text_.size();
  auto digit = [&](std::size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  std::size_t i = pos_;
  if (i < n && text_[i] == '-') ++i;
  if (!digit(i)) {
    fail("invalid value");
    return false;
  }
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text_[i] == '.') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      fail("invalid number");
      return false;
    }
    while (digit(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      fail("invalid number");
      return false;
    }
    while (digit(i)) ++i;
  }
  raw_ = text_.substr(pos_, i - pos_);
  escaped_ = false;
  pos_ = i;
  return true;
}

// At the opening quote. Leaves raw_ on the text between the quotes and pos_ past the closing one.
// Most strings hold nothing but plain bytes: they end at the first byte that is not one.
[[gnu::always_inline]] inline bool JsonScanner::scan_string() {
  const std::size_t n = text_.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_ + 1;
  const std::size_t i = plain_run_end(s, start, n);
  escaped_ = false;
  if (i < n && s[i] == '"') {
    raw_ = std::string_view(text_.data() + start, i - start);
    pos_ = i + 1;
    return true;
  }
  return scan_string_rest(start, i);
}

// The rest of a string from s[i], the first byte that is not plain; `start` is past its quote.
bool JsonScanner::scan_string_rest(std::size_t start, std::size_t i) {
  const std::size_t n = text_.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text_.data());
  for (;;) {
    if (i >= n) {
      pos_ = i;
      fail("unterminated string");
      return false;
    }
    const unsigned char c = s[i];
    if (c == '"') break;
    if (c < 0x20) {
      pos_ = i;
      fail("control character in string");
      return false;
    }
    if (c == '\\') {
      escaped_ = true;
      if (i + 1 >= n) {
        pos_ = i;
        fail("unterminated string");
        return false;
      }
      const char e = static_cast<char>(s[i + 1]);
      if (e == 'u') {
        const int cp = i + 6 <= n ? hex4(text_.data() + i + 2) : -1;
        if (cp < 0) {
          pos_ = i;
          fail("invalid \\u escape");
          return false;
        }
        i += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          pos_ = i;
          fail("unpaired surrogate in \\u escape");
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const int lo =
              i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u' ? hex4(text_.data() + i + 2) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF) {
            pos_ = i;
            fail("unpaired surrogate in \\u escape");
            return false;
          }
          i += 6;
        }
        i = plain_run_end(s, i, n);
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        pos_ = i;
        fail("invalid escape");
        return false;
      }
      i += 2;
      i = plain_run_end(s, i, n);
      continue;
    }
    // Multi-byte UTF-8 characters, as many as follow one another (as in scripts written without
    // spaces), then the ASCII after them byte by byte: in text of another script that is mostly
    // a space or a mark, too short for a search by words to pay.
    do {
      const std::size_t len = core::utf8_char_length(s + i, n - i);
      if (len == 0) {
        pos_ = i;
        fail("invalid UTF-8 in string");
        return false;
      }
      i += len;
    } while (i < n && s[i] >= 0x80);
    while (i < n && kPlain[s[i]]) ++i;
  }
  raw_ = std::string_view(text_.data() + start, i - start);
  pos_ = i + 1;
  return true;
}

void JsonScanner::decode_into(std::string& out) const {
  if (!escaped_) {
    out.append(raw_);
    return;
  }
  const std::size_t n = raw_.size();
  for (std::size_t i = 0; i < n;) {
    const char c = raw_[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const char e = raw_[i + 1];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = static_cast<std::uint32_t>(hex4(raw_.data() + i + 2));
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // validated: a low surrogate follows
          const auto low = static_cast<std::uint32_t>(hex4(raw_.data() + i + 8));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        core::append_utf8(out, cp);
        i += 6;
        continue;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
    i += 2;
  }
}

bool JsonScanner::skip_value(Token first) {
  if (first == Token::kError) return false;
  if (first != Token::kBeginObject && first != Token::kBeginArray) return true;
  const std::size_t base = depth() - 1;
  for (;;) {
    const Token t = next();
    if (t == Token::kError || t == Token::kEnd) return t != Token::kError;
    if ((t == Token::kEndObject || t == Token::kEndArray) && depth() == base) return true;
  }
}

}  // namespace quillbeck::proxy
