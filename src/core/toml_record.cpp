/*
 * Turns TOML text and parsed nodes into plain values, or into errors that carry a key path and a
 * source position. parse_toml produces the table, and a RecordReader then looks up each field by
 * name or array position and passes it to a value reader. Failures don't stop the reading: they
 * all go through record(), which keeps a single winner in first_. finish() reports that winner, so
 * it must come after every field has been read.
 */
#include "core/toml_record.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <sstream>

#include "core/text.hpp"

namespace quillbeck::core {
namespace {

// Line decides first and column breaks ties, so 3:9 comes before 4:1. Equal positions give false,
// as std::stable_sort requires of its comparison.
bool before(const SourcePos& a, const SourcePos& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// A null node or one without a position yields 0:0, which sorts ahead of any parsed place because
// the parser counts lines and columns from 1.
SourcePos order_of(const toml::node* n) {
  if (n == nullptr) return {};
  auto p = toml_pos(*n);
  return p ? *p : SourcePos{};
}

}  // namespace

std::string TomlError::to_string() const {
  std::string out = message;
  if (!key.empty()) {
    out += " for key `";
    out += key;
    out += '`';
  }
  if (pos) {
    out += " at line ";
    out += std::to_string(pos->line);
    out += ", column ";
    out += std::to_string(pos->column);
  }
  return out;
}

// The parser throws or returns a result depending on TOML_EXCEPTIONS. Both branches build the same
// TomlError, so callers needn't know which mode is in use; change them together. The key stays
// empty because a syntax error belongs to the document, not to a value.
Result<toml::table, TomlError> parse_toml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    TomlError err{std::string(e.description()), {}, std::nullopt};
    const auto& b = e.source().begin;
    if (b) err.pos = SourcePos{b.line, b.column};
    return Err(std::move(err));
  }
#else
  toml::parse_result r = toml::parse(text);
  if (!r) {
    const auto& e = r.error();
    TomlError err{std::string(e.description()), {}, std::nullopt};
    const auto& b = e.source().begin;
    if (b) err.pos = SourcePos{b.line, b.column};
    return Err(std::move(err));
  }
  // Moves the table out of the parse result instead of copying the whole tree.
  return std::move(r).table();
#endif
}

std::string toml_child_path(std::string_view parent, std::string_view key) {
  return record_child_path(parent, key);
}

std::string toml_index_path(std::string_view parent, std::size_t index) {
  return record_index_path(parent, index);
}

// Nodes built in code rather than parsed have no source position, so the result is empty for them.
std::optional<SourcePos> toml_pos(const toml::node& node) {
  const auto& b = node.source().begin;
  if (!b) return std::nullopt;
  return SourcePos{b.line, b.column};
}

// The wording is part of the error text. Tables and arrays are called "map" and "sequence" to
// match the "a map" and "a sequence" that the container readers expect.
std::string toml_describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "nothing";
  }
}

// For integer 5 where a string was wanted this gives "invalid type: integer `5`, expected a
// string".
TomlError toml_type_error(const toml::node& node, std::string_view path,
                          std::string_view expected) {
  std::string msg = "invalid type: " + toml_describe(node) + ", expected ";
  msg += expected;
  return TomlError{std::move(msg), std::string(path), toml_pos(node)};
}

TomlError toml_value_error(const toml::node& node, std::string_view path, std::string message) {
  return TomlError{std::move(message), std::string(path), toml_pos(node)};
}

// The returned names and pointers refer into table, which must outlive them and stay unmodified.
std::vector<std::pair<std::string_view, const toml::node*>> toml_keys_in_document_order(
    const toml::table& table) {
  struct Entry {
    SourcePos pos;
    std::string_view key;
    const toml::node* node;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (auto&& [k, v] : table) {
    // The key's own position is preferred; the value's is used only when the key has none.
    const auto& b = k.source().begin;
    SourcePos p = b ? SourcePos{b.line, b.column} : order_of(&v);
    entries.push_back(Entry{p, k.str(), &v});
  }
  // Entries with equal positions, such as those of a table built in code, keep the table's name
  // order because the sort is stable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return before(a.pos, b.pos); });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(e.key, e.node);
  return out;
}

// ---- RecordReader ----------------------------------------------------------------------------

RecordReader::RecordReader(const toml::node& node, std::string path,
                           std::vector<std::string_view> keys)
    : node_(node), path_(std::move(path)), keys_(std::move(keys)) {
  // Recorded as a present value's error, so the "missing field" errors that later req() calls add
  // for this node can't replace it.
  if (!node_.is_table() && !node_.is_array()) {
    record(Pending{false, order_of(&node_), toml_type_error(node_, path_, "a table")});
  }
}

// In the positional form the key's index in keys_ selects the element: with keys {"bind", "port"},
// "port" is element 1, and a one-element array makes it absent.
const toml::node* RecordReader::find(std::string_view key) const {
  if (const toml::table* t = node_.as_table()) return t->get(key);
  if (const toml::array* a = node_.as_array()) {
    auto it = std::find(keys_.begin(), keys_.end(), key);
    // Asking for an undeclared key is a mistake in the calling code, caught in debug builds. With
    // NDEBUG the key counts as absent.
    assert(it != keys_.end() && "key not declared for the positional form");
    if (it == keys_.end()) return nullptr;
    auto index = static_cast<std::size_t>(it - keys_.begin());
    return index < a->size() ? a->get(index) : nullptr;
  }
  return nullptr;
}

std::string RecordReader::path_of(std::string_view key) const {
  return toml_child_path(path_, key);
}

void RecordReader::fail(std::string_view key, std::string message) {
  const toml::node* n = find(key);
  if (n != nullptr) {
    fail(n, TomlError{std::move(message), path_of(key), toml_pos(*n)});
  } else {
    // An absent key has no place of its own, so the error takes the record's position but still
    // names the key's path.
    fail(&node_, TomlError{std::move(message), path_of(key), toml_pos(node_)});
  }
}

void RecordReader::fail(const toml::node* at, TomlError error) {
  record(Pending{false, order_of(at), std::move(error)});
}

// The error's key is the record's path, since the message already names the field. For the root
// record the position is left out too. The empty order is never compared, because record() checks
// is_missing first.
void RecordReader::missing(std::string_view key) {
  std::string msg = "missing field `";
  msg += key;
  msg += '`';
  std::optional<SourcePos> pos = path_.empty() ? std::nullopt : toml_pos(node_);
  record(Pending{true, {}, TomlError{std::move(msg), path_, pos}});
}

void RecordReader::record(Pending p) {
  if (!first_) {
    first_ = std::move(p);
    return;
  }
  // A present value's error beats a missing key; among present values the earlier in the
  // document wins; otherwise the first recorded stays.
  if (first_->is_missing && !p.is_missing) {
    first_ = std::move(p);
  } else if (!first_->is_missing && !p.is_missing && before(p.order, first_->order)) {
    first_ = std::move(p);
  }
}

// Copies the error and leaves the reader unchanged, so it can be called more than once.
Result<void, TomlError> RecordReader::finish() const {
  if (first_) return Err(first_->error);
  return Ok{};
}

// ---- value readers -------------------------------------------------------------------------

Result<std::string, TomlError> TomlValue<std::string>::read(const toml::node& n,
                                                            std::string_view path) {
  // No conversion is attempted: an integer or a date where text is expected is a type error.
  if (const auto* s = n.as_string()) return s->get();
  return Err(toml_type_error(n, path, "a string"));
}

Result<bool, TomlError> TomlValue<bool>::read(const toml::node& n, std::string_view path) {
  if (const auto* b = n.as_boolean()) return b->get();
  return Err(toml_type_error(n, path, "a boolean"));
}

// min is signed and max unsigned so that one function covers every integer type, including
// unsigned 64-bit, whose maximum doesn't fit in int64_t. For u16, 70000 exceeds 65535 and gives
// "invalid value: integer `70000`, expected u16".
Result<std::int64_t, TomlError> toml_read_integer(const toml::node& n, std::string_view path,
                                                  std::string_view type_name, std::int64_t min,
                                                  std::uint64_t max) {
  const auto* i = n.as_integer();
  if (i == nullptr) return Err(toml_type_error(n, path, type_name));
  std::int64_t v = i->get();
  // Negative values are tested against min only. Casting one to unsigned would turn -1 into a huge
  // number that passes for a 64-bit maximum.
  bool in_range = v < 0 ? v >= min : static_cast<std::uint64_t>(v) <= max;
  if (!in_range) {
    std::string msg = "invalid value: integer `" + std::to_string(v) + "`, expected ";
    msg += type_name;
    return Err(TomlError{std::move(msg), std::string(path), toml_pos(n)});
  }
  return v;
}

Result<double, TomlError> toml_read_float(const toml::node& n, std::string_view path,
                                          std::string_view type_name) {
  if (const auto* f = n.as_floating_point()) return f->get();
  // Lets a document write 1 for 1.0. Integers beyond 2^53 in magnitude may be rounded to the
  // nearest double.
  if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
  return Err(toml_type_error(n, path, type_name));
}

}  // namespace quillbeck::core
