/*
 * Turns the text of caps.toml into a CapsFile and words the errors met on the way. load_from_path
 * reads the file and passes its text to from_toml_str, which parses it, maps the `cap` key and
 * ends with validate. The first failing step ends the load, and its CapsFileErrorKind records
 * which step that was.
 */
#include "policy/caps_file.hpp"

#include <unordered_set>

#include "core/text.hpp"
#include "policy/file_text.hpp"

namespace quillbeck::policy {

std::string CapsFileError::to_string() const {
  switch (kind) {
    case CapsFileErrorKind::kIo:
      return "io: " + detail;
    case CapsFileErrorKind::kToml:
      return "toml: " + detail;
    case CapsFileErrorKind::kDuplicateId:
      return "duplicate cap id: " + detail;
  }
  return detail;
}

std::string CapsFileError::debug_string() const {
  // Indexed by the numeric value of kind, so the names must stay in the order of the enumerators
  // of CapsFileErrorKind.
  static constexpr const char* kNames[] = {"Io", "Toml", "DuplicateId"};
  return std::string(kNames[static_cast<int>(kind)]) + "(" + core::debug_quoted(detail) + ")";
}

std::ostream& operator<<(std::ostream& os, const CapsFileError& e) { return os << e.to_string(); }

core::Result<CapsFile, CapsFileError> CapsFile::load_from_path(const std::filesystem::path& path) {
  auto text = read_policy_file(path);
  if (!text) {
    return core::Err(
        CapsFileError{CapsFileErrorKind::kIo, text.error().message, text.error().code});
  }
  // The Result tells whether reading failed, the optional inside it whether there was a text at
  // all.
  if (!text->has_value()) return CapsFile{};
  return from_toml_str(**text);
}

core::Result<CapsFile, CapsFileError> CapsFile::from_toml_str(std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::Err(CapsFileError{CapsFileErrorKind::kToml, doc.error().to_string(), {}});
  core::RecordReader r(*doc, "", {"cap"});
  CapsFile file;
  r.opt("cap", file.cap);
  auto read = r.finish(std::move(file));
  if (!read) {
    return core::Err(CapsFileError{CapsFileErrorKind::kToml, read.error().to_string(), {}});
  }
  if (auto v = read->validate(); !v) return core::Err(std::move(v).error());
  return std::move(*read);
}

core::Result<void, CapsFileError> CapsFile::validate() const {
  // Holds views of the ids' text, not copies, which works because the caps stay unchanged during
  // the loop.
  std::unordered_set<std::string_view> seen;
  for (const Cap& c : cap) {
    if (!seen.insert(c.id.as_str()).second) {
      return core::Err(CapsFileError{CapsFileErrorKind::kDuplicateId, c.id.as_str(), {}});
    }
  }
  return core::Ok{};
}

}  // namespace quillbeck::policy
