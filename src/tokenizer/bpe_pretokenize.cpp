#include "tokenizer/bpe_pretokenize.hpp"

#include "tokenizer/bpe_unicode.hpp"

namespace quillbeck::tokenizer::bpe {
namespace {

struct Ch {
  std::uint32_t cp;
  std::uint32_t len;
  CharClass cls;
};

inline Ch at(const unsigned char* s, std::size_t pos) {
  const Utf8Char c = decode_valid(s + pos);
  return {c.cp, c.len, class_of(c.cp)};
}

// Whether the len bytes at q repeat the len bytes before them (len is 1 to 4).
inline bool repeats_previous(const unsigned char* q, std::uint32_t len) {
  if (q[0] != q[-static_cast<std::ptrdiff_t>(len)]) return false;
  for (std::uint32_t i = 1; i < len; ++i) {
    if (q[i] != q[static_cast<std::ptrdiff_t>(i) - len]) return false;
  }
  return true;
}

template <class Pred>
inline std::size_t run_of(const unsigned char* s, std::size_t pos, std::size_t n, Pred pred) {
  while (pos < n) {
    const Ch c = at(s, pos);
    if (!pred(c)) break;
    pos += c.len;
    // The same character again is of the same class: repeats of a multi-byte character (a long
    // run of U+FFFD, say) need no decoding. ASCII decodes as fast as it compares.
    if (c.len > 1) {
      while (pos + c.len <= n && repeats_previous(s + pos, c.len)) pos += c.len;
    }
  }
  return pos;
}

// Length of an English contraction ('s 't 're 've 'm 'll 'd, any case) at pos, or 0. Case-blind
// matching of "s" also accepts U+017F LATIN SMALL LETTER LONG S, whose simple case folding is "s".
inline std::size_t contraction_len(const unsigned char* s, std::size_t pos, std::size_t n) {
  if (pos >= n || s[pos] != '\'' || pos + 1 >= n) return 0;
  const unsigned c1 = s[pos + 1] | 0x20u;
  switch (c1) {
    case 's':
      return s[pos + 1] < 0x80 ? 2 : 0;
    case 't':
    case 'm':
    case 'd':
      return 2;
    case 'r':
    case 'v':
      return (pos + 2 < n && (s[pos + 2] | 0x20u) == 'e') ? 3 : 0;
    case 'l':
      return (pos + 2 < n && (s[pos + 2] | 0x20u) == 'l') ? 3 : 0;
    default:
      break;
  }
  // U+017F is C5 BF; (0xc5 | 0x20) is 0xe5, so it lands here.
  if (s[pos + 1] == 0xc5 && pos + 2 < n && s[pos + 2] == 0xbf) return 3;
  return 0;
}

inline bool is_letter_ch(const Ch& c) { return is_letter(c.cls); }
inline bool is_other_ch(const Ch& c) { return is_other(c.cls); }
inline bool is_crlf_byte(unsigned char b) { return b == '\r' || b == '\n'; }

// A run of white space at pos: up to its last CR or LF when it has one; else all of it at the end
// of the text; else all but its last character when that leaves at least one; else all of it.
inline std::size_t whitespace_piece(const unsigned char* s, std::size_t pos, std::size_t n) {
  std::size_t q = pos, last_newline_end = 0, last_start = pos, count = 0;
  while (q < n) {
    const Ch c = at(s, q);
    if (!is_space(c.cls)) break;
    last_start = q;
    q += c.len;
    if (c.cls == CharClass::kCrLf) last_newline_end = q;
    ++count;
  }
  if (last_newline_end != 0) return last_newline_end;
  if (q == n) return q;
  if (count >= 2) return last_start;
  return q;
}

// Up to three numeric characters.
inline std::size_t number_piece(const unsigned char* s, std::size_t pos, std::size_t n) {
  for (int i = 0; i < 3 && pos < n; ++i) {
    const Ch c = at(s, pos);
    if (c.cls != CharClass::kNumber) break;
    pos += c.len;
  }
  return pos;
}

std::size_t next_cl100k(const unsigned char* s, std::size_t pos, std::size_t n) {
  const Ch c0 = at(s, pos);
  const std::size_t p1 = pos + c0.len;
  if (c0.cp == '\'') {
    if (const std::size_t k = contraction_len(s, pos, n)) return pos + k;
  }
  // An optional character that is no CR, LF, letter or number, then letters.
  if (is_letter(c0.cls)) return run_of(s, p1, n, is_letter_ch);
  if (c0.cls != CharClass::kCrLf && c0.cls != CharClass::kNumber && p1 < n) {
    const Ch c1 = at(s, p1);
    if (is_letter(c1.cls)) return run_of(s, p1 + c1.len, n, is_letter_ch);
  }
  if (c0.cls == CharClass::kNumber) return number_piece(s, pos, n);
  // An optional space, then symbols and marks, then CRs and LFs.
  std::size_t q = 0;
  if (c0.cp == ' ' && p1 < n && is_other(at(s, p1).cls)) {
    q = run_of(s, p1, n, is_other_ch);
  } else if (is_other(c0.cls)) {
    q = run_of(s, p1, n, is_other_ch);
  }
  if (q != 0) {
    while (q < n && is_crlf_byte(s[q])) ++q;
    return q;
  }
  return whitespace_piece(s, pos, n);
}

// A word that needs a lower-case-like part: upper-case-like letters and marks, then lower-case-like
// ones, starting at start. Returns its end, or 0 when there is none; *upper_end gets the end of
// the leading upper-case-like run.
inline std::size_t lower_word(const unsigned char* s, std::size_t start, std::size_t n,
                              std::size_t* upper_end) {
  std::size_t q = start, last_lowerish_end = 0;
  while (q < n) {
    const Ch c = at(s, q);
    if (!is_upperish(c.cls)) break;
    q += c.len;
    if (is_lowerish(c.cls)) last_lowerish_end = q;
  }
  *upper_end = q;
  if (q < n) {
    const Ch c = at(s, q);
    if (c.cls == CharClass::kLower) {
      return run_of(s, q + c.len, n, [](const Ch& d) { return is_lowerish(d.cls); });
    }
  }
  // Giving characters back to the upper-case-like run: the longest match ends after the last
  // character that is also lower-case-like.
  return last_lowerish_end;
}

std::size_t next_o200k(const unsigned char* s, std::size_t pos, std::size_t n) {
  const Ch c0 = at(s, pos);
  const std::size_t p1 = pos + c0.len;
  // A word, with an optional leading character that is no CR, LF, letter or number, and an
  // optional contraction. Tried with the leading character first, then without it; words with a
  // lower-case-like part before words of upper-case-like characters only.
  const bool prefix =
      c0.cls == CharClass::kOther || c0.cls == CharClass::kSpace || c0.cls == CharClass::kMark;
  std::size_t upper1 = p1, upper0 = pos;
  std::size_t end = 0;
  if (prefix) end = lower_word(s, p1, n, &upper1);
  if (end == 0) end = lower_word(s, pos, n, &upper0);
  if (end == 0) {
    if (prefix && upper1 > p1) {
      end = upper1;
    } else if (upper0 > pos) {
      end = upper0;
    }
  }
  if (end != 0) return end + contraction_len(s, end, n);
  if (c0.cls == CharClass::kNumber) return number_piece(s, pos, n);
  // An optional space, then symbols and marks, then CRs, LFs and slashes.
  std::size_t q = 0;
  if (c0.cp == ' ' && p1 < n && is_other(at(s, p1).cls)) {
    q = run_of(s, p1, n, is_other_ch);
  } else if (is_other(c0.cls)) {
    q = run_of(s, p1, n, is_other_ch);
  }
  if (q != 0) {
    while (q < n && (is_crlf_byte(s[q]) || s[q] == '/')) ++q;
    return q;
  }
  return whitespace_piece(s, pos, n);
}

}  // namespace

std::size_t next_piece(SplitRules rules, const unsigned char* text, std::size_t pos,
                       std::size_t n) {
  return rules == SplitRules::kO200k ? next_o200k(text, pos, n) : next_cl100k(text, pos, n);
}

}  // namespace quillbeck::tokenizer::bpe
