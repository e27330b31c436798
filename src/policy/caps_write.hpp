#pragma once
// Editing the [[cap]] tables of caps.toml in place: the panel's cap edits. Only the cap asked for
// changes; comments, blank lines, key order and every other table stay byte for byte. Each edit
// checks that the edited text still loads as a CapsFile before it replaces the file atomically,
// so a failed edit leaves caps.toml as it was. The engine sees the change when the caps watcher
// reloads the file.
//
// upsert_cap and remove_cap hold the file's edit lock (core::FileEditLock) from reading to
// writing, so edits from several threads never overwrite each other. They block: call them off
// the I/O threads.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "policy/types.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::policy {

enum class CapsWriteErrorKind { kIo, kTomlParse, kSerialize, kInvalid };

struct CapsWriteError {
  CapsWriteErrorKind kind;
  std::string detail;
  std::error_code code;  // kIo
  // "io: {e}", "toml parse: {e}", "serialize: {e}", "invalid caps after edit: {e}"
  std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const CapsWriteError& e);

namespace caps_write {

// Replaces the first [[cap]] whose id equals cap.id in its place, or appends the cap after the
// last one. Fails with kInvalid when `cap` is something other than an array of tables.
[[nodiscard]] core::Result<void, CapsWriteError> upsert_cap(const std::filesystem::path& path,
                                                            const Cap& cap);
// Removes every [[cap]] whose id equals id (none is no error) and writes the file in any case.
[[nodiscard]] core::Result<void, CapsWriteError> remove_cap(const std::filesystem::path& path,
                                                            std::string_view id);

// The file's document; an empty one when the file does not exist.
[[nodiscard]] core::Result<toml_edit::TomlDocument, CapsWriteError> load_doc(
    const std::filesystem::path& path);
// One [[cap]] table: id, period, limit_cents, action, alert_channels, reset (not for a rolling
// cap), team_id (when set), and last the scope as an inline table.
[[nodiscard]] core::Result<toml_edit::TomlTable, CapsWriteError> cap_table(const Cap& cap);
// Checks that doc loads as a CapsFile (kInvalid with the reader's text otherwise) and replaces
// the file with it. Callers of load_doc/commit hold a core::FileEditLock for the path.
[[nodiscard]] core::Result<void, CapsWriteError> commit(const std::filesystem::path& path,
                                                        const toml_edit::TomlDocument& doc);

}  // namespace caps_write
}  // namespace quillbeck::policy
