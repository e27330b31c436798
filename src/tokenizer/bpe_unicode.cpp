#include "tokenizer/bpe_unicode.hpp"

#include <cstring>

namespace quillbeck::tokenizer::bpe {

#include "tokenizer/bpe_unicode_table.inc"

namespace {

// Length of the well-formed character at p (1 to 4), or 0 when the bytes at p are ill-formed; then
// *bad is the length of the maximal ill-formed subpart (at least 1).
inline std::size_t check_char(const unsigned char* p, std::size_t n, std::size_t* bad) {
  const unsigned b0 = p[0];
  std::size_t need;
  unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= n) break;
    const unsigned b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = check_char(p + i, n - i, &bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::size_t write_utf8_lossy(const unsigned char* p, std::size_t n, char* out) {
  char* w = out;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t good = valid_utf8_prefix(p + i, n - i);
    std::memcpy(w, p + i, good);
    w += good;
    i += good;
    // A run of ill-formed subsequences, one U+FFFD each.
    while (i < n) {
      std::size_t bad = 1;
      if (check_char(p + i, n - i, &bad) != 0) break;
      w[0] = '\xef';
      w[1] = '\xbf';
      w[2] = '\xbd';
      w += 3;
      i += bad;
    }
  }
  return static_cast<std::size_t>(w - out);
}

void append_utf8_lossy(const unsigned char* p, std::size_t n, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + 3 * n);
  out.resize(base + write_utf8_lossy(p, n, out.data() + base));
}

}  // namespace quillbeck::tokenizer::bpe
