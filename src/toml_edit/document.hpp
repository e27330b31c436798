#pragma once
// Format-preserving editing of TOML documents.
//
// Operators keep comments and their own layout in the files the daemon edits (config.toml,
// auth.toml, caps.toml, labels.toml, ...). A `TomlDocument` holds the file's text byte for byte
// plus an index of its statements (key/value lines, table headers, comments); every edit splices
// new text into exactly the places that hold what it changes and keeps every other byte. What
// the edits write is produced by the writers below, which quote keys and escape strings so that
// no caller-supplied text can open a table or add a key the edit did not mean.
//
//   auto doc = TomlDocument::parse(text);                  // syntax checked by toml++ first
//   doc->set({"alerts"}, alerts_table);                    // replace [alerts] in whatever form
//   doc->set({"revoked_at"}, TomlItem("2026-..."), TomlScope::entry({"key"}, 2));
//   doc->append_entry({"key"}, key_table);                 // new [[key]] after the last one
//   write(doc->text());
//
// Paths are lists of unquoted key segments ({"alerts", "email"}). A scope names the table the
// path is relative to: the document root, or one entry of a top-level array of tables together
// with its sub-tables ([[key]] and the [key.scope] that follows it). Root-scope paths may not
// lead into an array of tables; use an entry scope for that.
//
// Forms handled for every table: a [section] header with its sub-table headers, an inline
// table (`a = { b = 1 }`, nested at any depth), dotted keys (`a.b = 1`) and any mix of them;
// arrays of tables as [[header]] entries with their sub-tables. Values keep their text unless
// the edit replaces them. Inserted text follows the document's line ends ("\n" or "\r\n").
//
// The document does not judge TOML semantics beyond syntax: an edit can produce a duplicate
// only if the caller asks for one, and callers check the edited text with their record reader
// before writing it (as every file editor of the daemon does).
//
// A TomlDocument is a plain value: not thread-safe, copy it to share.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::toml_edit {

enum class TomlEditErrorKind {
  kParse,      // the text is not TOML
  kSerialize,  // a value cannot be written as TOML (a text that is not UTF-8, a bad date-time)
  kEdit,       // the edit does not fit the document (a value where a table is needed, ...)
};

struct TomlEditError {
  TomlEditErrorKind kind;
  std::string message;  // parse errors carry "<description> at line L, column C"
  const std::string& to_string() const { return message; }
};

using TomlPath = std::vector<std::string>;

struct TomlItem;

// A table to write, its keys in the order given. `is_inline` writes it as `{ ... }` where a
// value is expected; otherwise it becomes a [section] (or, inside an inline table or array, is
// written inline anyway).
struct TomlTable {
  struct Entry;
  std::vector<Entry> entries;
  bool is_inline = false;

  TomlTable() = default;
  static TomlTable inline_table();
  // Sets key (replacing an earlier value in its place, else appending). Returns *this.
  TomlTable& set(std::string key, TomlItem value);
  const TomlItem* find(std::string_view key) const;
  bool empty() const { return entries.empty(); }
};

// A TOML local or offset date-time, date or time, written as given (checked when written).
struct TomlDatetime {
  std::string text;
  friend bool operator==(const TomlDatetime&, const TomlDatetime&) = default;
};

using TomlArray = std::vector<TomlItem>;

// Any TOML value. An array whose elements are all non-inline tables (and at least one) is
// written as an array of tables ([[name]] entries) where a table can be; otherwise inline.
struct TomlItem {
  std::variant<std::string, std::int64_t, double, bool, TomlDatetime, TomlArray, TomlTable> v;

  // Defined below, once TomlTable::Entry is complete (clang instantiates the variant's cleanup,
  // and with it TomlTable's destructor, where a constructor is defined).
  TomlItem();
  TomlItem(std::string s);           // NOLINT: implicit by design
  TomlItem(const char* s);           // NOLINT
  TomlItem(std::string_view s);      // NOLINT
  TomlItem(std::int64_t i);          // NOLINT
  TomlItem(int i);                   // NOLINT
  TomlItem(double d);                // NOLINT
  TomlItem(bool b);                  // NOLINT
  TomlItem(TomlDatetime d);          // NOLINT
  TomlItem(TomlArray a);             // NOLINT
  TomlItem(TomlTable t);             // NOLINT

  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v); }
  const double* as_float() const { return std::get_if<double>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const TomlDatetime* as_datetime() const { return std::get_if<TomlDatetime>(&v); }
  const TomlArray* as_array() const { return std::get_if<TomlArray>(&v); }
  const TomlTable* as_table() const { return std::get_if<TomlTable>(&v); }
  TomlTable* as_table() { return std::get_if<TomlTable>(&v); }
  // True for an array written as [[name]] entries (see above).
  bool is_array_of_tables() const;
};

struct TomlTable::Entry {
  std::string key;
  TomlItem value;
};

inline TomlItem::TomlItem() : v(std::string()) {}
inline TomlItem::TomlItem(std::string s) : v(std::move(s)) {}
inline TomlItem::TomlItem(const char* s) : v(std::string(s)) {}
inline TomlItem::TomlItem(std::string_view s) : v(std::string(s)) {}
inline TomlItem::TomlItem(std::int64_t i) : v(i) {}
inline TomlItem::TomlItem(int i) : v(static_cast<std::int64_t>(i)) {}
inline TomlItem::TomlItem(double d) : v(d) {}
inline TomlItem::TomlItem(bool b) : v(b) {}
inline TomlItem::TomlItem(TomlDatetime d) : v(std::move(d)) {}
inline TomlItem::TomlItem(TomlArray a) : v(std::move(a)) {}
inline TomlItem::TomlItem(TomlTable t) : v(std::move(t)) {}

inline TomlTable TomlTable::inline_table() {
  TomlTable t;
  t.is_inline = true;
  return t;
}

// ---- writers ---------------------------------------------------------------------------------

// A key as written: bare when it is non-empty and only A-Z a-z 0-9 _ -, else a quoted string.
[[nodiscard]] core::Result<std::string, TomlEditError> toml_write_key(std::string_view key);
// A dotted key path, each segment as toml_write_key writes it.
[[nodiscard]] core::Result<std::string, TomlEditError> toml_write_key_path(const TomlPath& path);
// A basic string ("...") with every control character escaped; fails on invalid UTF-8.
[[nodiscard]] core::Result<std::string, TomlEditError> toml_write_string(std::string_view s);
// A value on one line (tables inline, arrays of tables as arrays of inline tables).
[[nodiscard]] core::Result<std::string, TomlEditError> toml_write_value(const TomlItem& value);
// A whole document from a table: plain keys first, then sub-tables as [sections] and arrays of
// tables as [[entries]], recursively. Lines end in "\n". For files written whole.
[[nodiscard]] core::Result<std::string, TomlEditError> toml_write_document(const TomlTable& root);

// ---- the document ----------------------------------------------------------------------------

// What a path names.
enum class TomlPathKind {
  kNone,           // nothing
  kValue,          // a key with a plain value (string, number, array, ...)
  kInlineTable,    // a key whose value is an inline table, or a table inside one
  kTable,          // a table made by a [header], by dotted keys or by sub-table headers
  kArrayOfTables,  // [[header]] entries
};

// The table a path is relative to: the root, or entry `index` (from 0) of the top-level array
// of tables `array`.
struct TomlScope {
  TomlPath array;
  std::size_t index = 0;
  static TomlScope root() { return {}; }
  static TomlScope entry(TomlPath array, std::size_t index) { return {std::move(array), index}; }
  bool is_root() const { return array.empty(); }
};

class TomlDocument {
 public:
  // An empty document.
  TomlDocument();
  // Checks the syntax with toml++ (kParse with its message, line and column), then indexes it.
  [[nodiscard]] static core::Result<TomlDocument, TomlEditError> parse(std::string text);

  // The document's text: the original bytes with the edits applied.
  const std::string& text() const { return text_; }

  TomlPathKind kind(const TomlPath& path, const TomlScope& scope = {}) const;
  // The value of a key (a plain value or an inline table, also inside inline tables); none for
  // standard tables, arrays of tables and missing keys.
  std::optional<TomlItem> get(const TomlPath& path, const TomlScope& scope = {}) const;

  // Sets the value at path. A non-inline table replaces whatever the path held (every form,
  // every sub-table, the comments inside and attached to its headers) with [section] text at
  // the place of the first old section, else at the end of the scope. Other values replace an
  // existing key's value in place (its key text and trailing comment stay), edit an inline table
  // that holds the path, or add a key: to the parent's [section] after its last key, as a dotted
  // key into the nearest enclosing [section] of the scope, or as a new [parent] section at the
  // end of the scope. Arrays of tables (see TomlItem) are written as [[entries]].
  [[nodiscard]] core::Result<void, TomlEditError> set(const TomlPath& path, const TomlItem& value,
                                                      const TomlScope& scope = {});
  // Removes everything at and under path. Returns whether anything was there.
  [[nodiscard]] core::Result<bool, TomlEditError> remove(const TomlPath& path,
                                                         const TomlScope& scope = {});

  // Entries of the top-level array of tables `array` ([[array]] headers; an inline array of
  // tables counts as none).
  std::size_t entry_count(const TomlPath& array) const;
  // Replaces entry index whole (its keys, sub-tables and comments) in its place.
  [[nodiscard]] core::Result<void, TomlEditError> replace_entry(const TomlPath& array,
                                                                std::size_t index,
                                                                const TomlTable& table);
  // Adds an entry after the last one, or at the end of the document when there is none.
  [[nodiscard]] core::Result<void, TomlEditError> append_entry(const TomlPath& array,
                                                               const TomlTable& table);
  [[nodiscard]] core::Result<void, TomlEditError> remove_entry(const TomlPath& array,
                                                               std::size_t index);

  struct Index;  // the statement index (document.cpp)

 private:
  core::Result<void, TomlEditError> reindex(std::string text);

  std::string text_;
  std::shared_ptr<const Index> index_;
};

}  // namespace quillbeck::toml_edit
