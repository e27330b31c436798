/*
 * Queries the path's status first, so a failed query gives none and the text reader is not called.
 */
#include "policy/file_text.hpp"

namespace quillbeck::policy {

core::Result<std::optional<std::string>, core::AtomicWriteError> read_policy_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  static_cast<void>(std::filesystem::status(path, ec));
  if (ec) return std::optional<std::string>();
  return core::read_text_file_if_exists(path);
}

}  // namespace quillbeck::policy
