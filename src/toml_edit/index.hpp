#pragma once
// The statement index of a TomlDocument: where every key/value line, table header and comment
// of the text begins and ends. Internal to document.cpp and index.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::toml_edit {
namespace detail {

struct Node {
  enum class Kind { kString, kInteger, kFloat, kBoolean, kDatetime, kArray, kInlineTable };
  struct Member;
  Kind kind = Kind::kString;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string str;  // decoded string, or the raw text of a date-time
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Node::Member {
  TomlPath key;
  std::size_t begin = 0;  // first byte of the key
  std::size_t end = 0;    // one past the value
  Node value;
};

struct KeyLine {
  TomlPath key;
  std::size_t line_begin = 0;  // start of the line, indentation included
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t stmt_end = 0;  // past the line end that closes the statement
  std::string indent;
  Node value;
};

enum class LineKind { kBlank, kComment, kKeyValue };
struct Line {
  LineKind kind;
  std::size_t begin;
  std::size_t end;
};

struct Section {
  enum class Kind { kRoot, kTable, kArray };
  Kind kind = Kind::kRoot;
  TomlPath path;
  std::size_t lead_begin = 0;    // first comment line directly above the header, else the header
  std::size_t header_begin = 0;  // (root: 0)
  std::size_t header_end = 0;    // past the header's line end (root: 0)
  std::size_t content_end = 0;   // past the last key or comment of the body (not those attached
                                 // to the next header); header_end when there is none
  std::vector<KeyLine> kvs;
  std::vector<Line> lines;
  bool owned = false;  // inside an entry of a top-level array of tables
  TomlPath owner;
  std::size_t owner_index = 0;
};

}  // namespace detail

struct TomlDocument::Index {
  std::vector<detail::Section> sections;
  std::vector<TomlPath> top_arrays;  // top-level arrays of tables
  std::string nl = "\n";
};

namespace detail {

// Indexes a text already known to be TOML; on failure, the offset that could not be followed.
core::Result<TomlDocument::Index, std::size_t> index_document(std::string_view text);

// The value a parsed node holds (inline tables with their dotted keys as nested tables).
TomlItem node_value(const Node& n);

}  // namespace detail
}  // namespace quillbeck::toml_edit
