#pragma once
// caps.toml: the operator's caps, as repeated [[cap]] tables read by the cap rules of types.hpp.
// Other top-level keys, comments and blank lines mean nothing to the reader.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "policy/types.hpp"

namespace quillbeck::policy {

enum class CapsFileErrorKind { kIo, kToml, kDuplicateId };

struct CapsFileError {
  CapsFileErrorKind kind;
  std::string detail;    // the system's or parser's text, or the cap id
  std::error_code code;  // kIo
  // "io: {e}", "toml: {e}", "duplicate cap id: {id}"
  std::string to_string() const;
  // The variant name and its payload: DuplicateId("a").
  std::string debug_string() const;
};
std::ostream& operator<<(std::ostream& os, const CapsFileError& e);

struct CapsFile {
  std::vector<Cap> cap;

  // A missing file (or one whose metadata cannot be read) is an empty one. Blocking.
  [[nodiscard]] static core::Result<CapsFile, CapsFileError> load_from_path(
      const std::filesystem::path& path);
  // Parses and validates a document's text.
  [[nodiscard]] static core::Result<CapsFile, CapsFileError> from_toml_str(std::string_view text);
  // The first id equal to an earlier one is a DuplicateId.
  [[nodiscard]] core::Result<void, CapsFileError> validate() const;
};

}  // namespace quillbeck::policy
