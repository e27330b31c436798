#pragma once
// JsonScanner: a strict, allocation-free pull scanner over one JSON text (RFC 8259), for the
// request path, where a body is read only for a few members and must not cost a document.
//
// next() returns the tokens in order; strings (keys and values) are validated while scanned
// (escapes, surrogate pairs, UTF-8 without overlongs or surrogates, no control characters) and
// decoded only on demand. Nesting deeper than core::kMaxJsonDepth, trailing bytes other than
// whitespace and every syntax error end the scan with kError and a message naming the line and
// column. Not thread-safe; one scanner per text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillbeck::proxy {

class JsonScanner {
 public:
  enum class Token {
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kKey,     // an object member's name; raw() and decode() give it
    kString,  // raw() and decode() give it
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kEnd,    // the text ended after one complete value
    kError,  // error() says why; every later call returns kError again
  };

  explicit JsonScanner(std::string_view text) : text_(text) {}

  Token next();
  // Skips the rest of the value whose first token was just returned (nothing for a scalar).
  // False on a scan error.
  bool skip_value(Token first);

  // The deepest nesting accepted (core::kMaxJsonDepth, which the source checks).
  static constexpr std::size_t kMaxDepth = 512;

  // Open arrays and objects around the current position.
  std::size_t depth() const noexcept { return depth_; }
  // The offset in the text just past the last token returned (past the ':' after a key).
  std::size_t offset() const noexcept { return pos_; }
  // The last key's or string's text between its quotes, escapes not decoded; or the last
  // number's text.
  std::string_view raw() const noexcept { return raw_; }
  bool raw_has_escape() const noexcept { return escaped_; }
  // The last key or string decoded. Appends to `out`.
  void decode_into(std::string& out) const;
  std::string decode() const {
    std::string s;
    decode_into(s);
    return s;
  }
  // The last key or string equals `s` once decoded.
  bool equals(std::string_view s) const {
    return escaped_ ? decode() == s : raw_ == s;
  }
  const std::string& error() const noexcept { return error_; }

 private:
  enum class Expect { kValue, kFirstValueOrEnd, kFirstKeyOrEnd, kKey, kCommaOrEnd, kDone };

  Token fail(std::string_view what);
  Token fail_depth();
  Token value();
  Token after_value(Token t);
  bool scan_string();
  bool scan_string_rest(std::size_t start, std::size_t i);
  bool scan_number();
  bool literal(std::string_view word);
  void skip_ws() noexcept;

  std::string_view text_;
  std::size_t pos_ = 0;
  Expect expect_ = Expect::kValue;
  // Whether each open level is an object (else an array): a bit per level, held inline so
  // that a scan allocates nothing.
  bool top_is_object() const noexcept {
    const std::size_t i = depth_ - 1;
    return (kinds_[i / 64] >> (i % 64)) & 1u;
  }
  std::uint64_t kinds_[kMaxDepth / 64] = {};
  std::size_t depth_ = 0;
  std::string_view raw_;
  bool escaped_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace quillbeck::proxy
