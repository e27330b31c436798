// Writers of TOML keys, values and whole documents (declared in document.hpp).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "toml_edit/document.hpp"
#include "toml_edit/write_detail.hpp"

namespace quillbeck::toml_edit {

using core::Err;
using core::Result;
using core::is_valid_utf8;

namespace {

TomlEditError serialize_error(std::string message) {
  return TomlEditError{TomlEditErrorKind::kSerialize, std::move(message)};
}

bool is_bare_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Checks characters only; whether the date exists is not examined.
bool is_datetime_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == 'T' || c == 't' ||
         c == 'Z' || c == 'z' || c == '+' || c == ' ';
}

std::string write_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Seventeen significant digits identify any finite double, so this stands if no shorter form is
  // found.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back to the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", prec, d);
    // Precision grows until the text reads back exactly: 0.1 stops at one digit with "0.1", and
    // 0.25 at two.
    if (std::strtod(shorter, nullptr) == d) {
      std::snprintf(buf, sizeof buf, "%s", shorter);
      break;
    }
  }
  std::string s = buf;
  // Without a point or exponent the text would read back as an integer: 3.0 prints as "3" and
  // becomes "3.0".
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  // TOML wants a digit after the point and before the exponent: "1e+20" is fine, ".5" is not
  // produced by printf.
  return s;
}

// One line of `key = value`, or nothing for values written as sections.
Result<std::string, TomlEditError> write_key_line(const std::string& key, const TomlItem& v) {
  auto k = toml_write_key(key);
  if (!k) return Err(std::move(k).error());
  auto val = toml_write_value(v);
  if (!val) return Err(std::move(val).error());
  return *k + " = " + *val + "\n";
}

}  // namespace

// An existing key keeps its position and only its value changes; a new one goes to the end.
// Written order therefore follows first insertion.
TomlTable& TomlTable::set(std::string key, TomlItem value) {
  for (auto& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      return *this;
    }
  }
  entries.push_back(Entry{std::move(key), std::move(value)});
  return *this;
}

// The pointer refers into entries, so adding an entry may invalidate it.
const TomlItem* TomlTable::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool TomlItem::is_array_of_tables() const {
  const TomlArray* a = as_array();
  // An empty array has no entry to hang a `[[header]]` on, so it is written as the value `[]`.
  if (a == nullptr || a->empty()) return false;
  for (const auto& e : *a) {
    const TomlTable* t = e.as_table();
    // One scalar or inline table among the elements makes the whole array an ordinary value.
    if (t == nullptr || t->is_inline) return false;
  }
  return true;
}

Result<std::string, TomlEditError> toml_write_key(std::string_view key) {
  // An empty key is not bare; it falls through to the string writer and becomes `""`.
  bool bare = !key.empty();
  for (unsigned char c : key) {
    if (!is_bare_key_char(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(key);
  return toml_write_string(key);
}

// Each segment is quoted on its own, so {a, b.c} becomes `a."b.c"` and the dot inside the second
// name does not split it.
Result<std::string, TomlEditError> toml_write_key_path(const TomlPath& path) {
  if (path.empty()) return Err(serialize_error("empty key path"));
  std::string out;
  for (const auto& seg : path) {
    auto k = toml_write_key(seg);
    if (!k) return Err(std::move(k).error());
    if (!out.empty()) out += '.';
    out += *k;
  }
  return out;
}

Result<std::string, TomlEditError> toml_write_string(std::string_view s) {
  // Checked before anything is written, because bytes from 0x80 up are copied unchanged below.
  if (!is_valid_utf8(s)) return Err(serialize_error("text is not valid UTF-8"));
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned matters here: where char is signed, bytes from 0x80 up would be negative and fall
  // into the control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string, TomlEditError> toml_write_value(const TomlItem& value) {
  struct Visitor {
    Result<std::string, TomlEditError> operator()(const std::string& s) const {
      return toml_write_string(s);
    }
    Result<std::string, TomlEditError> operator()(std::int64_t i) const {
      return std::to_string(i);
    }
    Result<std::string, TomlEditError> operator()(double d) const { return write_float(d); }
    Result<std::string, TomlEditError> operator()(bool b) const {
      return std::string(b ? "true" : "false");
    }
    Result<std::string, TomlEditError> operator()(const TomlDatetime& d) const {
      bool ok = !d.text.empty() && d.text.front() != ' ' && d.text.back() != ' ';
      for (char c : d.text) ok = ok && is_datetime_char(c);
      if (!ok) return Err(serialize_error("not a TOML date-time: " + d.text));
      return d.text;
    }
    Result<std::string, TomlEditError> operator()(const TomlArray& a) const {
      std::string out = "[";
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto v = toml_write_value(a[i]);
        if (!v) return v;
        out += i == 0 ? "" : ", ";
        out += *v;
      }
      out += "]";
      return out;
    }
    // Writes braces whatever is_inline says. The choice between a value and a section is made
    // earlier, by toml_written_as_section().
    Result<std::string, TomlEditError> operator()(const TomlTable& t) const {
      if (t.entries.empty()) return std::string("{}");
      std::string out = "{ ";
      bool first = true;
      for (const auto& e : t.entries) {
        auto k = toml_write_key(e.key);
        if (!k) return Err(std::move(k).error());
        auto v = toml_write_value(e.value);
        if (!v) return v;
        if (!first) out += ", ";
        first = false;
        out += *k + " = " + *v;
      }
      out += " }";
      return out;
    }
  };
  return std::visit(Visitor{}, value.v);
}

bool toml_written_as_section(const TomlItem& v) {
  const TomlTable* t = v.as_table();
  return (t != nullptr && !t->is_inline) || v.is_array_of_tables();
}

// Calls toml_write_sections() for nested tables, which calls back here for each body, so the path
// grows by one key per level. The first error ends the whole write.
Result<std::string, TomlEditError> toml_write_table_body(const TomlPath& path,
                                                         const TomlTable& table) {
  std::string out;
  for (const auto& e : table.entries) {
    // Plain keys go first, wherever they stand in entries. After a `[a.b]` header, a later key
    // line would belong to a.b and not to a.
    if (toml_written_as_section(e.value)) continue;
    auto line = write_key_line(e.key, e.value);
    if (!line) return line;
    out += *line;
  }
  for (const auto& e : table.entries) {
    if (!toml_written_as_section(e.value)) continue;
    TomlPath sub = path;
    sub.push_back(e.key);
    auto s = toml_write_sections(sub, e.value);
    if (!s) return s;
    // A blank line separates a sub-section from what precedes it, but none is put at the very
    // start of the body.
    if (!out.empty()) out += '\n';
    out += *s;
  }
  return out;
}

Result<std::string, TomlEditError> toml_write_sections(const TomlPath& path,
                                                       const TomlItem& value) {
  auto header = toml_write_key_path(path);
  if (!header) return header;
  if (const TomlTable* t = value.as_table()) {
    auto body = toml_write_table_body(path, *t);
    if (!body) return body;
    return "[" + *header + "]\n" + *body;
  }
  std::string out;
  // Here value must be an array whose elements are all tables, as is_array_of_tables() checks;
  // both pointers are used without a test. The header is repeated for each element, and a
  // sub-table such as `[a.b]` written after `[[a]]` attaches to that latest element.
  for (const auto& e : *value.as_array()) {
    auto body = toml_write_table_body(path, *e.as_table());
    if (!body) return body;
    if (!out.empty()) out += '\n';
    out += "[[" + *header + "]]\n" + *body;
  }
  return out;
}

Result<std::string, TomlEditError> toml_write_document(const TomlTable& root) {
  // The empty path gives the root's keys no header and makes each first-level section path a
  // single key.
  return toml_write_table_body({}, root);
}

}  // namespace quillbeck::toml_edit
