// The indexing parser of TomlDocument: a lossless reading of a text that toml++ has already
// accepted, recording where each statement begins and ends and decoding the values.
#include "toml_edit/index.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace quillbeck::toml_edit {

using core::Err;
using core::Result;
using core::append_utf8;
using core::hex_value;

namespace detail {
namespace {

using Index = TomlDocument::Index;

// The size test comes first because std::equal reads a.size() elements of b. Equal paths count as
// prefixes of each other, so finish() compares the sizes separately.
bool is_path_prefix(const TomlPath& a, const TomlPath& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- the indexing parser ---------------------------------------------------------------------

class Parser {
 public:
  // Only a view is kept, so the text must outlive run(). The index itself holds offsets and copied
  // strings, not views.
  explicit Parser(std::string_view s) : s_(s) {}

  // The index, or the offset where the text could not be followed.
  Result<Index, std::size_t> run() {
    Index ix;
    // Section 0 is the root, which has no header. Pushing it up front means back() is valid from
    // the first line on.
    ix.sections.emplace_back();
    // A byte-order mark stays where it is, ahead of everything.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      p_ = 3;
      // With an empty body, content_end takes the value of header_end, so this keeps the root's
      // end behind the mark and not in front of it.
      ix.sections.back().header_end = 3;
    }
    while (!eof()) {
      const std::size_t lb = p_;
      skip_ws();
      // Fetched anew for each line: a header pushes onto ix.sections, which may move the elements
      // and leave an older reference dangling.
      Section& cur = ix.sections.back();
      // Reached when the last line holds only blanks and has no line end. A text that ends in a
      // newline leaves through the loop condition instead.
      if (eof()) {
        cur.lines.push_back({LineKind::kBlank, lb, p_});
        break;
      }
      if (at_newline()) {
        skip_newline();
        cur.lines.push_back({LineKind::kBlank, lb, p_});
        continue;
      }
      if (peek() == '#') {
        skip_comment();
        if (!eof()) skip_newline();
        cur.lines.push_back({LineKind::kComment, lb, p_});
        continue;
      }
      if (peek() == '[') {
        Section sec;
        // The two brackets must be adjacent to open an array-of-tables entry, and the closing pair
        // is checked the same way below.
        const bool array = peek(1) == '[';
        p_ += array ? 2 : 1;
        if (!key(sec.path)) return Err(p_);
        skip_ws();
        if (array) {
          if (peek() != ']' || peek(1) != ']') return Err(p_);
          p_ += 2;
        } else {
          if (peek() != ']') return Err(p_);
          ++p_;
        }
        if (!finish_line()) return Err(p_);
        sec.kind = array ? Section::Kind::kArray : Section::Kind::kTable;
        sec.header_begin = lb;
        // Provisional: finish() moves it back when comment lines stand directly above the header.
        sec.lead_begin = lb;
        sec.header_end = p_;
        ix.sections.push_back(std::move(sec));
        continue;
      }
      KeyLine kv;
      kv.line_begin = lb;
      kv.indent = std::string(s_.substr(lb, p_ - lb));
      if (!key(kv.key)) return Err(p_);
      skip_ws();
      if (peek() != '=') return Err(p_);
      ++p_;
      skip_ws();
      kv.value_begin = p_;
      if (!value(kv.value)) return Err(p_);
      kv.value_end = p_;
      if (!finish_line()) return Err(p_);
      // value_end stops at the value, while stmt_end also covers trailing blanks, a comment and
      // the line end. For `a = 1 # x` plus a newline starting at 0, they are 5 and 10.
      kv.stmt_end = p_;
      cur.lines.push_back({LineKind::kKeyValue, lb, p_});
      cur.kvs.push_back(std::move(kv));
    }
    finish(ix);
    return ix;
  }

 private:
  bool eof() const { return p_ >= s_.size(); }
  // Reading past the end yields '\0', which matches no delimiter, so lookahead needs no bounds
  // checks of its own.
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  void skip_ws() {
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Valid only where at_newline() holds; it moves on by one or two bytes without checking them.
  void skip_newline() { p_ += peek() == '\r' ? 2 : 1; }
  void skip_comment() {
    if (peek() != '#') return;
    while (!eof() && !at_newline()) ++p_;
  }
  // Succeeds at the end of the text as well as at a line end. Anything left after the optional
  // comment is a failure, with p_ resting on the offending byte.
  bool finish_line() {
    skip_ws();
    skip_comment();
    if (eof()) return true;
    if (!at_newline()) return false;
    skip_newline();
    return true;
  }
  void skip_ws_nl() {
    for (;;) {
      skip_ws();
      skip_comment();
      if (!at_newline()) return;
      skip_newline();
    }
  }

  // Appends one decoded segment per dotted part, so `a . "b.c"` gives {a, b.c}. It stops at the
  // first byte that is not a dot, after blanks, and leaves the caller to check for `=` or a
  // closing bracket.
  bool key(TomlPath& path) {
    for (;;) {
      skip_ws();
      std::string seg;
      if (peek() == '"') {
        if (!basic_string(seg)) return false;
      } else if (peek() == '\'') {
        if (!literal_string(seg)) return false;
      } else {
        const std::size_t b = p_;
        while (!eof() && is_bare(s_[p_])) ++p_;
        // A bare segment needs at least one character; an empty key is possible only in quotes.
        if (p_ == b) return false;
        seg = std::string(s_.substr(b, p_ - b));
      }
      path.push_back(std::move(seg));
      skip_ws();
      if (peek() != '.') return true;
      ++p_;
    }
  }

  bool hex(int digits, std::string& out) {
    std::uint32_t cp = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = hex_value(peek());
      if (d < 0) return false;
      // Eight digits fill the 32 bits exactly, so the product cannot overflow.
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    append_utf8(out, cp);
    return true;
  }

  // At a backslash inside a basic string.
  bool escape(std::string& out, bool multiline) {
    ++p_;
    const char e = peek();
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
        // hex() starts at the first digit and moves p_ past the last one, hence the direct return
        // that bypasses the shared increment at the end.
        ++p_;
        return hex(4, out);
      case 'U':
        ++p_;
        return hex(8, out);
      default: {
        if (!multiline) return false;
        // A line-ending backslash drops the line end and the blanks that follow.
        std::size_t q = p_;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
        // Restored on failure, so the reported offset is the byte after the backslash and not the
        // end of the blanks.
        const std::size_t save = p_;
        p_ = q;
        if (!at_newline()) {
          p_ = save;
          return false;
        }
        // Runs over any number of blank lines, up to the first byte that is neither blank nor line
        // end.
        while (!eof() && (peek() == ' ' || peek() == '\t' || at_newline())) {
          if (at_newline()) {
            skip_newline();
          } else {
            ++p_;
          }
        }
        return true;
      }
    }
    ++p_;
    return true;
  }

  bool basic_string(std::string& out) {
    ++p_;
    while (!eof()) {
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out, false)) return false;
        continue;
      }
      if (c == '\n') return false;
      out += c;
      ++p_;
    }
    return false;
  }

  bool literal_string(std::string& out) {
    ++p_;
    while (!eof()) {
      const char c = s_[p_];
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (c == '\n') return false;
      out += c;
      ++p_;
    }
    return false;
  }

  bool multiline_string(std::string& out, char quote) {
    p_ += 3;
    // A line end right after the opening quotes is not part of the string. Later ones are kept
    // byte for byte, "\r\n" included.
    if (at_newline()) skip_newline();
    while (!eof()) {
      if (peek() == quote && peek(1) == quote && peek(2) == quote) {
        // Up to two quotes may stand directly before the closing three. With five in a row q
        // becomes 5, two quotes go into the value and all five are consumed.
        std::size_t q = 3;
        while (q < 5 && peek(q) == quote) ++q;
        out.append(q - 3, quote);
        p_ += q;
        return true;
      }
      // Only the double-quoted form has escapes; between single quotes a backslash is ordinary
      // text.
      if (quote == '"' && peek() == '\\') {
        if (!escape(out, true)) return false;
        continue;
      }
      out += s_[p_];
      ++p_;
    }
    return false;
  }

  bool value(Node& n) {
    n.begin = p_;
    bool ok;
    const char c = peek();
    if (c == '"' || c == '\'') {
      n.kind = Node::Kind::kString;
      // An empty string `""` has a second quote but no third, so it goes to the single-line
      // reader.
      if (peek(1) == c && peek(2) == c) {
        ok = multiline_string(n.str, c);
      } else {
        ok = c == '"' ? basic_string(n.str) : literal_string(n.str);
      }
    } else if (c == '[') {
      n.kind = Node::Kind::kArray;
      ok = array(n);
    } else if (c == '{') {
      n.kind = Node::Kind::kInlineTable;
      ok = inline_table(n);
    } else {
      ok = scalar(n);
    }
    n.end = p_;
    return ok;
  }

  bool array(Node& n) {
    ++p_;
    skip_ws_nl();
    // Testing for the bracket after each comma is what permits a trailing comma. At the end of the
    // text value() fails because scalar() finds no bytes, so the loop cannot spin.
    while (peek() != ']') {
      Node item;
      if (!value(item)) return false;
      n.items.push_back(std::move(item));
      skip_ws_nl();
      if (peek() == ',') {
        ++p_;
        skip_ws_nl();
        continue;
      }
      if (peek() != ']') return false;
    }
    ++p_;
    return true;
  }

  bool inline_table(Node& n) {
    ++p_;
    skip_ws_nl();
    // Follows the same pattern as array(), line ends, comments and a trailing comma included. At
    // the end of the text key() fails and ends the loop.
    while (peek() != '}') {
      Node::Member m;
      m.begin = p_;
      if (!key(m.key)) return false;
      skip_ws();
      if (peek() != '=') return false;
      ++p_;
      skip_ws();
      if (!value(m.value)) return false;
      m.end = p_;
      n.members.push_back(std::move(m));
      skip_ws_nl();
      if (peek() == ',') {
        ++p_;
        skip_ws_nl();
        continue;
      }
      if (peek() != '}') return false;
    }
    ++p_;
    return true;
  }

  // Numbers, booleans and date-times.
  bool scalar(Node& n) {
    const std::size_t b = p_;
    while (!eof()) {
      const char c = s_[p_];
      if (is_bare(c) || c == '+' || c == '.' || c == ':') {
        ++p_;
        continue;
      }
      // "1979-05-27 07:32:00": a blank may separate date and time.
      if (c == ' ' && p_ - b == 10 && s_[b + 4] == '-' && s_[b + 7] == '-' && p_ + 1 < s_.size() &&
          is_digit(s_[p_ + 1])) {
        // Ten bytes already read keep the two dash lookups in range. The digit test leaves
        // `1979-05-27 # note` as a plain date, and as the length is now 11 no second blank can be
        // taken.
        ++p_;
        continue;
      }
      break;
    }
    if (p_ == b) return false;
    const std::string_view tok = s_.substr(b, p_ - b);
    if (tok == "true" || tok == "false") {
      n.kind = Node::Kind::kBoolean;
      n.b = tok == "true";
      return true;
    }
    // Tested before numbers because dates and times also start with digits. Four digits and a dash
    // mark a date, two digits and a colon a time; the raw text is kept, not a decoded one.
    if ((tok.size() >= 5 && is_digit(tok[0]) && is_digit(tok[1]) && is_digit(tok[2]) &&
         is_digit(tok[3]) && tok[4] == '-') ||
        (tok.size() >= 3 && is_digit(tok[0]) && is_digit(tok[1]) && tok[2] == ':')) {
      n.kind = Node::Kind::kDatetime;
      n.str = std::string(tok);
      return true;
    }
    std::string clean;
    // std::from_chars accepts neither digit separators nor a leading plus, so both are removed
    // before it runs.
    for (char c : tok) {
      if (c != '_') clean += c;
    }
    std::string_view body = clean;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      n.kind = Node::Kind::kFloat;
      n.f = body == "inf" ? std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::quiet_NaN();
      if (negative) n.f = -n.f;
      return true;
    }
    int base = 10;
    // The base prefix must be tested before the search for an exponent, or the `E` in `0xE1` would
    // make it a float.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
    } else if (body.find_first_of(".eE") != std::string_view::npos) {
      n.kind = Node::Kind::kFloat;
      auto r = std::from_chars(body.data(), body.data() + body.size(), n.f);
      // Text left over after the number is a failure, as is a value outside the range of double.
      if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
      if (negative) n.f = -n.f;
      return true;
    }
    n.kind = Node::Kind::kInteger;
    // The magnitude is read unsigned because the smallest 64-bit integer has one, 2^63, that does
    // not fit the signed type.
    std::uint64_t u = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
    if (u > limit) return false;
    // Subtracting from zero wraps: for -5, u is 5, the difference is 2^64 - 5 and the cast gives
    // -5. At u = 2^63 the result is the smallest int64.
    n.i = negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
    return true;
  }

  // Leads, content ends, line-end style and the owners of array-of-tables entries.
  void finish(Index& ix) {
    auto& secs = ix.sections;
    for (std::size_t k = 0; k < secs.size(); ++k) {
      Section& sec = secs[k];
      // Index of the first line that belongs to the next header. For key, comment, blank, comment
      // it goes from 4 to 3: the last comment becomes the lead of the next section, and
      // content_end is the end of the first comment. The last section has no header after it and
      // keeps all its lines.
      std::size_t attached_from = sec.lines.size();
      if (k + 1 < secs.size()) {
        while (attached_from > 0 && sec.lines[attached_from - 1].kind == LineKind::kComment) {
          --attached_from;
        }
        // Comments opening the file belong to the file, not to the first table.
        if (k == 0 && attached_from == 0) attached_from = sec.lines.size();
        if (attached_from < sec.lines.size()) {
          secs[k + 1].lead_begin = sec.lines[attached_from].begin;
        }
      }
      sec.content_end = sec.header_end;
      for (std::size_t j = 0; j < attached_from; ++j) {
        // Blank lines do not move the end, so those trailing a body stay outside it.
        if (sec.lines[j].kind != LineKind::kBlank) sec.content_end = sec.lines[j].end;
      }
    }
    std::vector<std::pair<TomlPath, std::size_t>> arrays;  // top-level arrays, entries so far
    for (std::size_t k = 1; k < secs.size(); ++k) {
      Section& sec = secs[k];
      bool found = false;
      // Headers are taken in text order. For `[[a]]`, `[a.b]`, `[[a]]`, `[a.c]` the owner is a and
      // the indexes are 0, 0, 1, 1. A nested `[[a.b]]` is owned by a as well and so does not
      // become a top-level array.
      for (auto& [a, count] : arrays) {
        if (!is_path_prefix(a, sec.path)) continue;
        if (a.size() == sec.path.size()) {
          if (sec.kind != Section::Kind::kArray) continue;
          ++count;
        }
        sec.owned = true;
        sec.owner = a;
        sec.owner_index = count - 1;
        found = true;
        break;
      }
      if (!found && sec.kind == Section::Kind::kArray) {
        arrays.emplace_back(sec.path, 1);
        ix.top_arrays.push_back(sec.path);
        sec.owned = true;
        sec.owner = sec.path;
        sec.owner_index = 0;
      }
    }
    // The first line end sets the style for the whole document; without one the default "\n"
    // stays.
    const std::size_t nl = s_.find('\n');
    if (nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') ix.nl = "\r\n";
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// Walks a dotted key from segment i. `{ a.b = 1, a.c = 2 }` creates the inline table a for the
// first member and finds it again for the second, so both end up in one table.
void insert_at(TomlTable& t, const TomlPath& key, std::size_t i, TomlItem v) {
  if (i + 1 == key.size()) {
    t.set(key[i], std::move(v));
    return;
  }
  for (auto& e : t.entries) {
    if (e.key == key[i]) {
      if (TomlTable* sub = e.value.as_table()) insert_at(*sub, key, i + 1, std::move(v));
      return;
    }
  }
  TomlTable sub = TomlTable::inline_table();
  insert_at(sub, key, i + 1, std::move(v));
  t.entries.push_back({key[i], TomlItem(std::move(sub))});
}

}  // namespace

// The error is the value of p_ where reading stopped, a byte offset into the text.
Result<Index, std::size_t> index_document(std::string_view text) { return Parser(text).run(); }

TomlItem node_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kString:
      return TomlItem(n.str);
    case Node::Kind::kInteger:
      return TomlItem(n.i);
    case Node::Kind::kFloat:
      return TomlItem(n.f);
    case Node::Kind::kBoolean:
      return TomlItem(n.b);
    case Node::Kind::kDatetime:
      return TomlItem(TomlDatetime{n.str});
    case Node::Kind::kArray: {
      TomlArray a;
      for (const auto& item : n.items) a.push_back(node_value(item));
      return TomlItem(std::move(a));
    }
    case Node::Kind::kInlineTable: {
      TomlTable t = TomlTable::inline_table();
      // Members go through insert_at() and not set(), because a member key may have several
      // segments.
      for (const auto& m : n.members) insert_at(t, m.key, 0, node_value(m.value));
      return TomlItem(std::move(t));
    }
  }
  return TomlItem();
}

}  // namespace detail
}  // namespace quillbeck::toml_edit
