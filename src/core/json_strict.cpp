/*
 * Turns JSON text into a value and then picks typed fields out of that value. Parsing pushes the
 * text through an iterator that publishes its position into a handler that checks depth and
 * repeated keys before passing each event on to nlohmann's DOM builder; a handler returning false
 * stops the parse, and its stored error becomes the result. The record reader works on the
 * finished value: it looks keys up by name or by position, keeps the first wrong value and the
 * first missing key apart, and reports them in that order from finish(). The value readers at the
 * end supply the type and range checks.
 */
#include "core/json_strict.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "core/text.hpp"

namespace quillbeck::core {
namespace {

using nlohmann::json;

// An input iterator that publishes how far the parser has read, so SAX callbacks can tell where
// they are.
struct TrackingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points at one variable shared by all copies of the iterator, so the position stays current
  // whichever copy the parser advances.
  const char** read_to = nullptr;

  reference operator*() const { return *p; }
  TrackingIter& operator++() {
    ++p;
    *read_to = p;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
  bool operator!=(const TrackingIter& o) const { return p != o.p; }
};

// 1-based line; column counts the characters read on that line (0 before the first one).
void line_column(std::string_view text, std::size_t offset, std::size_t& line,
                 std::size_t& column) {
  offset = std::min(offset, text.size());
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = offset - line_start;
}

// Builds the DOM with nlohmann's own builder and watches object keys for repeats.
class StrictSax {
 public:
  StrictSax(json& result, std::string_view text, const char** read_to, bool allow_duplicates)
      : dom_(result, /*allow_exceptions=*/false),
        text_(text),
        read_to_(read_to),
        allow_duplicates_(allow_duplicates) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // One key set per open object, pushed here and popped in end_object(), so keys_.back() belongs
    // to the innermost open object. Arrays push none. That is why {"a":{"a":1}} passes: the two
    // keys land in different sets.
    if (!allow_duplicates_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (!allow_duplicates_) {
      assert(!keys_.empty());
      // This runs right after the key's closing quote was read, so the reported column is that of
      // the quote: 10 for the second key in {"a":1,"a":2}.
      if (!keys_.back().insert(k).second) {
        fail("duplicate field `" + k + "`");
        return false;
      }
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    if (!allow_duplicates_) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 5: <what>"
    std::string_view what = ex.what();
    // Cuts the text after the first ": ", which drops nlohmann's tag and its own position, since
    // to_string() adds the position again. A message without ": " is kept whole.
    if (auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    error_.emplace();
    error_->message = std::string(what);
    line_column(text_, position, error_->line, error_->column);
    return false;
  }

  std::optional<JsonParseError>& error() { return error_; }

 private:
  bool enter() {
    // Counts before comparing, so level 512 passes and level 513 fails. The callers run this
    // before handing the event to dom_, so the container that is too deep never gets built.
    if (++depth_ <= kMaxJsonDepth) return true;
    fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return false;
  }
  void fail(std::string message) {
    error_.emplace();
    error_->message = std::move(message);
    // read_to_ leads to the pointer just past the last character consumed, so the difference is
    // the number of characters read so far.
    auto offset = static_cast<std::size_t>(*read_to_ - text_.data());
    line_column(text_, offset, error_->line, error_->column);
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string_view text_;
  const char** read_to_;
  bool allow_duplicates_;
  std::size_t depth_ = 0;  // arrays and objects open around the current position
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<JsonParseError> error_;
};

}  // namespace

std::string JsonParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<json, JsonParseError> parse_json(std::string_view text, JsonParseOptions options) {
  json result;
  const char* read_to = text.data();
  StrictSax sax(result, text, &read_to, options.allow_duplicate_keys);
  TrackingIter first{text.data(), &read_to};
  TrackingIter last{text.data() + text.size(), &read_to};
  // strict makes the parser demand the end of the input after the value, so "{} x" is an error;
  // comments are syntax errors too.
  bool ok = json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || sax.error()) {
    // A stored error says more than the bare false from sax_parse(), so it goes first; the generic
    // message below covers a failure that left none.
    if (sax.error()) return Err(std::move(*sax.error()));
    JsonParseError e{"invalid JSON", 0, 0};
    line_column(text, static_cast<std::size_t>(read_to - text.data()), e.line, e.column);
    return Err(std::move(e));
  }
  // The parser takes a NUL byte for the end of the input, so "{}\0anything" would pass. A NUL
  // is never valid in JSON text (inside a string it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    JsonParseError e{"unexpected NUL byte", 0, 0};
    // The + 1 counts the NUL itself as read, like the other positions: in "{}" followed by a NUL
    // it sits at offset 2 and is reported at column 3.
    line_column(text, nul + 1, e.line, e.column);
    return Err(std::move(e));
  }
  return result;
}

std::string JsonReadError::to_string() const {
  if (path.empty()) return message;
  return path + ": " + message;
}

std::string json_child_path(std::string_view parent, std::string_view key) {
  return record_child_path(parent, key);
}

std::string json_index_path(std::string_view parent, std::size_t index) {
  return record_index_path(parent, index);
}

std::string json_describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // Kept apart from the signed case because values above the int64 maximum, such as
    // 18446744073709551615, do not fit there.
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    case json::value_t::binary:
      return "byte array";
    default:
      return "value";
  }
}

JsonReadError json_type_error(const json& v, std::string_view path, std::string_view expected) {
  std::string msg = "invalid type: " + json_describe(v) + ", expected ";
  msg += expected;
  return JsonReadError{std::move(msg), std::string(path)};
}

// ---- JsonRecordReader ----------------------------------------------------------------------

JsonRecordReader::JsonRecordReader(const json& value, std::string path,
                                   std::vector<std::string_view> keys)
    : value_(value), path_(std::move(path)), keys_(std::move(keys)) {
  // A value that is neither form fails at once. find() then returns nullptr for each key, but the
  // "missing field" this leads to cannot displace the error, as finish() looks at first_ before
  // missing_.
  if (!value_.is_object() && !value_.is_array()) {
    first_ = json_type_error(value_, path_, "a map");
  }
}

const json* JsonRecordReader::find(std::string_view key) const {
  if (value_.is_object()) {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  if (value_.is_array()) {
    // In the positional form a key's place in keys_ is its index in the array: with keys username,
    // port, cents, the array ["u", 80, 7] gives 7 for cents. A shorter array makes the later keys
    // absent, and elements beyond the declared keys are never looked at.
    auto it = std::find(keys_.begin(), keys_.end(), key);
    assert(it != keys_.end() && "key not declared for the positional form");
    // With NDEBUG the assert above is gone, and an undeclared key then reads as absent.
    if (it == keys_.end()) return nullptr;
    auto index = static_cast<std::size_t>(it - keys_.begin());
    return index < value_.size() ? &value_[index] : nullptr;
  }
  return nullptr;
}

std::string JsonRecordReader::path_of(std::string_view key) const {
  return json_child_path(path_, key);
}

void JsonRecordReader::fail(std::string_view key, std::string message) {
  fail(JsonReadError{std::move(message), path_of(key)});
}

void JsonRecordReader::fail(JsonReadError error) {
  // Later errors are dropped, so the order in which the caller asks for fields decides which one
  // is reported.
  if (!first_) first_ = std::move(error);
}

void JsonRecordReader::missing(std::string_view key) {
  if (missing_) return;
  std::string msg = "missing field `";
  msg += key;
  msg += '`';
  // The path is the record's own, not the key's, since the message already names the key: "body:
  // missing field `username`".
  missing_ = JsonReadError{std::move(msg), path_};
}

Result<void, JsonReadError> JsonRecordReader::finish() const {
  if (first_) return Err(*first_);
  if (missing_) return Err(*missing_);
  return Ok{};
}

// ---- value readers -------------------------------------------------------------------------

Result<std::string, JsonReadError> JsonValue<std::string>::read(const json& v,
                                                                std::string_view path) {
  if (v.is_string()) return v.get<std::string>();
  return Err(json_type_error(v, path, "a string"));
}

Result<bool, JsonReadError> JsonValue<bool>::read(const json& v, std::string_view path) {
  if (v.is_boolean()) return v.get<bool>();
  return Err(json_type_error(v, path, "a boolean"));
}

namespace {
JsonReadError out_of_range(const json& v, std::string_view path, std::string_view type_name) {
  std::string msg = "invalid value: " + json_describe(v) + ", expected ";
  msg += type_name;
  return JsonReadError{std::move(msg), std::string(path)};
}
}  // namespace

Result<std::int64_t, JsonReadError> json_read_signed(const json& v, std::string_view path,
                                                     std::string_view type_name, std::int64_t min,
                                                     std::int64_t max) {
  // Must be tested before is_number_integer(), which is also true for unsigned numbers:
  // 18446744073709551615 read as int64 would come out as -1 and pass the range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as unsigned before the cast, so 9223372036854775808 is refused instead of wrapping
    // to a negative number.
    if (u > static_cast<std::uint64_t>(max)) return Err(out_of_range(v, path, type_name));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return Err(out_of_range(v, path, type_name));
    return i;
  }
  return Err(json_type_error(v, path, type_name));
}

Result<std::uint64_t, JsonReadError> json_read_unsigned(const json& v, std::string_view path,
                                                        std::string_view type_name,
                                                        std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return Err(out_of_range(v, path, type_name));
    return u;
  }
  if (v.is_number_integer()) {
    // A signed value here is negative (non-negative integers parse as unsigned), but a value
    // built in code may hold a non-negative signed number.
    auto i = v.get<std::int64_t>();
    // The sign is tested first because the cast would turn -1 into 18446744073709551615, which
    // passes when max is the uint64 maximum.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return Err(out_of_range(v, path, type_name));
    return static_cast<std::uint64_t>(i);
  }
  return Err(json_type_error(v, path, type_name));
}

Result<double, JsonReadError> json_read_float(const json& v, std::string_view path,
                                              std::string_view type_name) {
  // Integers are accepted as well, so 2 reads as 2.0; integers beyond 2^53 may be rounded.
  if (v.is_number()) return v.get<double>();
  return Err(json_type_error(v, path, type_name));
}

}  // namespace quillbeck::core
