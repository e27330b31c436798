#pragma once
// Reading TOML documents into plain records.
//
// A record is read from a table or, in its positional form, from an array holding the record's
// values in the declaration order of its keys (values past the last key are ignored; a missing
// trailing value is "missing" for a required key and the default for an optional one). Keys the
// record does not know are ignored. A wrong type, a number out of range of the target type or a
// missing required key is an error carrying the dotted key path and, where the document gives
// one, the line and column.
//
// As in the document, the first error met wins: errors found while reading present keys are
// ordered by their place in the document, and missing required keys come after them, in the
// order the reader asked for them. A reader therefore reads every key and reports at finish().
//
//   Result<PanelCfg, TomlError> read_panel(const toml::node& n, const std::string& path) {
//     RecordReader r(n, path, {"bind", "port"});
//     PanelCfg c;                 // defaults
//     r.opt("bind", c.bind);
//     r.req("port", c.port);      // u16: 70000 is an error
//     return r.finish(std::move(c));
//   }
//   ... outer.req("panel", cfg.panel, read_panel);
//
// Value types read without a reader function: std::string, bool, every integer type (range
// checked), float/double (integers accepted), std::vector<T>, std::map<std::string, T>,
// TomlEntries<T> (table entries in document order), std::optional<T> (set when present).
// Specialise TomlValue<T> to teach the reader another type (an enumeration, say).
//
// Everything here is plain functions over immutable nodes: safe to use from any thread.
#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record_path.hpp"
#include "core/result.hpp"

namespace quillbeck::core {

struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// An error of parsing or reading a TOML document.
struct TomlError {
  std::string message;  // "missing field `port`", "invalid type: string \"x\", expected u16"
  std::string key;      // dotted path of the value concerned; empty for the document
  std::optional<SourcePos> pos;  // where the document has it

  // "<message> for key `<key>` at line L, column C" (the key and position parts only when known).
  std::string to_string() const;
};

// Parses a whole document. Syntax errors and duplicated keys or tables (refused by the parser)
// come back as a TomlError with the parser's description and its line and column.
[[nodiscard]] Result<toml::table, TomlError> parse_toml(std::string_view text);

// "a.b" + "c" -> "a.b.c"; "" + "c" -> "c".
std::string toml_child_path(std::string_view parent, std::string_view key);
// "a.b" + 3 -> "a.b[3]".
std::string toml_index_path(std::string_view parent, std::size_t index);

// The source position of a node, when the parser recorded one.
std::optional<SourcePos> toml_pos(const toml::node& node);

// How a found value is named in a type error: `string "x"`, "integer `5`", "table", ...
std::string toml_describe(const toml::node& node);

// The "invalid type: <found>, expected <expected>" error for node at path.
TomlError toml_type_error(const toml::node& node, std::string_view path, std::string_view expected);
// An error with a caller's own message (a validation text such as an identifier error) at node.
TomlError toml_value_error(const toml::node& node, std::string_view path, std::string message);

// The entries of a table in document order.
template <class T>
struct TomlEntries {
  std::vector<std::pair<std::string, T>> entries;
  friend bool operator==(const TomlEntries&, const TomlEntries&) = default;
};

// The keys of a table sorted by their place in the document (toml::table itself is sorted by
// name).
std::vector<std::pair<std::string_view, const toml::node*>> toml_keys_in_document_order(
    const toml::table& table);

// Reading of one value type. Specialise for further types.
template <class T, class Enable = void>
struct TomlValue;

template <class T>
[[nodiscard]] Result<T, TomlError> read_toml_value(const toml::node& node, std::string_view path) {
  return TomlValue<T>::read(node, path);
}

// Reads the fields of one record; see the top of this file.
class RecordReader {
 public:
  // node must be a table or an array (the positional form); anything else makes finish() fail
  // with a type error. keys are the record's keys in declaration order. The node must outlive
  // the reader.
  RecordReader(const toml::node& node, std::string path, std::vector<std::string_view> keys);

  // The value of key, or null when absent (or when the node is not a table or an array).
  const toml::node* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Dotted path of key inside this record.
  std::string path_of(std::string_view key) const;
  const std::string& path() const { return path_; }

  // Required key: on success stores into out and returns true; on error records it.
  template <class T>
  bool req(std::string_view key, T& out) {
    return req(key, out,
               [](const toml::node& n, std::string_view p) { return read_toml_value<T>(n, p); });
  }
  // Optional key: absent leaves out unchanged and returns false.
  template <class T>
  bool opt(std::string_view key, T& out) {
    return opt(key, out,
               [](const toml::node& n, std::string_view p) { return read_toml_value<T>(n, p); });
  }
  template <class T>
  bool opt(std::string_view key, std::optional<T>& out) {
    return opt(key, out,
               [](const toml::node& n, std::string_view p) { return read_toml_value<T>(n, p); });
  }

  // With a reader function fn(const toml::node&, std::string_view path) returning
  // Result<T, TomlError> (a nested record reader) or Result<T, std::string> (a value check whose
  // message becomes the error text at this key).
  template <class T, class F>
  bool req(std::string_view key, T& out, F&& fn) {
    const toml::node* n = find(key);
    if (n == nullptr) {
      missing(key);
      return false;
    }
    return take(key, *n, out, std::forward<F>(fn));
  }
  template <class T, class F>
  bool opt(std::string_view key, T& out, F&& fn) {
    const toml::node* n = find(key);
    if (n == nullptr) return false;
    return take(key, *n, out, std::forward<F>(fn));
  }

  // Records an error found by the caller at key (its position is that of the key's value when
  // present).
  void fail(std::string_view key, std::string message);
  // Records an error produced elsewhere, ordered at node's place.
  void fail(const toml::node* at, TomlError error);
  // Records a missing required key.
  void missing(std::string_view key);

  bool ok() const { return !first_.has_value(); }
  // The first error, if any (see the ordering rule at the top of the file).
  [[nodiscard]] Result<void, TomlError> finish() const;
  template <class T>
  [[nodiscard]] Result<T, TomlError> finish(T value) const {
    if (first_) return Err(first_->error);
    return Result<T, TomlError>(std::move(value));
  }

 private:
  struct Pending {
    bool is_missing;  // missing errors sort after every other error
    SourcePos order;  // place in the document of the value in error
    TomlError error;
  };
  template <class T, class F>
  bool take(std::string_view key, const toml::node& n, T& out, F&& fn) {
    std::string p = path_of(key);
    auto r = fn(n, std::string_view(p));
    if (!r) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, TomlError>) {
        fail(&n, std::move(r).error());
      } else {
        fail(&n, toml_value_error(n, p, std::string(std::move(r).error())));
      }
      return false;
    }
    out = std::move(*r);
    return true;
  }
  void record(Pending p);

  const toml::node& node_;
  std::string path_;
  std::vector<std::string_view> keys_;
  std::optional<Pending> first_;
};

// ---- value readers -------------------------------------------------------------------------

// Name of an integer type in errors: "u16", "i64", ...
template <class T>
constexpr std::string_view toml_int_name() {
  return int_type_name<T>();
}

template <>
struct TomlValue<std::string> {
  static Result<std::string, TomlError> read(const toml::node& n, std::string_view path);
};
template <>
struct TomlValue<bool> {
  static Result<bool, TomlError> read(const toml::node& n, std::string_view path);
};

// Integer range check, shared by every integer type. A TOML integer is a signed 64-bit value.
Result<std::int64_t, TomlError> toml_read_integer(const toml::node& n, std::string_view path,
                                                  std::string_view type_name, std::int64_t min,
                                                  std::uint64_t max);

template <class T>
struct TomlValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T, TomlError> read(const toml::node& n, std::string_view path) {
    constexpr std::int64_t lo =
        std::is_signed_v<T> ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0;
    constexpr std::uint64_t hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    auto r = toml_read_integer(n, path, toml_int_name<T>(), lo, hi);
    if (!r) return Err(std::move(r).error());
    return static_cast<T>(*r);
  }
};

Result<double, TomlError> toml_read_float(const toml::node& n, std::string_view path,
                                          std::string_view type_name);

template <class T>
struct TomlValue<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T, TomlError> read(const toml::node& n, std::string_view path) {
    auto r = toml_read_float(n, path, sizeof(T) == 4 ? "f32" : "f64");
    if (!r) return Err(std::move(r).error());
    return static_cast<T>(*r);
  }
};

template <class T>
struct TomlValue<std::vector<T>> {
  static Result<std::vector<T>, TomlError> read(const toml::node& n, std::string_view path) {
    const toml::array* a = n.as_array();
    if (a == nullptr) return Err(toml_type_error(n, path, "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto r = read_toml_value<T>(*a->get(i), toml_index_path(path, i));
      if (!r) return Err(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct TomlValue<TomlEntries<T>> {
  static Result<TomlEntries<T>, TomlError> read(const toml::node& n, std::string_view path) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return Err(toml_type_error(n, path, "a map"));
    TomlEntries<T> out;
    for (auto& [k, v] : toml_keys_in_document_order(*t)) {
      auto r = read_toml_value<T>(*v, toml_child_path(path, k));
      if (!r) return Err(std::move(r).error());
      out.entries.emplace_back(std::string(k), std::move(*r));
    }
    return out;
  }
};

template <class T>
struct TomlValue<std::map<std::string, T>> {
  static Result<std::map<std::string, T>, TomlError> read(const toml::node& n,
                                                          std::string_view path) {
    auto r = TomlValue<TomlEntries<T>>::read(n, path);
    if (!r) return Err(std::move(r).error());
    std::map<std::string, T> out;
    for (auto& [k, v] : r->entries) out.emplace(std::move(k), std::move(v));
    return out;
  }
};

}  // namespace quillbeck::core
