#include "policy/file_text.hpp"

#include "core/atomic_write.hpp"
#include "core/text.hpp"

namespace quillbeck::policy {

core::Result<std::optional<std::string>, FileReadError> read_policy_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  static_cast<void>(std::filesystem::status(path, ec));
  if (ec) return std::optional<std::string>();
  auto text = core::read_file_if_exists(path);
  if (!text) return core::Err(FileReadError{text.error().code, text.error().message});
  if (!text->has_value()) return std::optional<std::string>();
  if (!core::is_valid_utf8(**text)) {
    return core::Err(FileReadError{std::make_error_code(std::errc::illegal_byte_sequence),
                                   "stream did not contain valid UTF-8"});
  }
  return std::move(*text);
}

}  // namespace quillbeck::policy
