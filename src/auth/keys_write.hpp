#pragma once
// Editing the [[key]] tables of auth.toml in place.
//
// The panel creates, replaces and revokes virtual keys through these functions. Only the entry
// asked for changes; comments, blank lines, key order and the [bearer] and [session] tables stay
// byte for byte. Every edit checks that the edited text still loads as a KeyStore before it
// replaces the file (atomically, owner read and write only, flushed to disk), so a failed edit
// leaves auth.toml as it was. The running daemon sees the change when its credentials watcher
// reloads the file.
//
// upsert_key and revoke_key hold the file's edit lock (core::FileEditLock) from reading to
// writing, so edits from several threads never overwrite each other. They block: call them off
// the I/O threads.
#include <filesystem>
#include <string>
#include <system_error>

#include "auth/keys.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::auth {

enum class KeyWriteErrorKind { kIo, kTomlParse, kSerialize, kInvalid, kNoSuchKey };

struct KeyWriteError {
  KeyWriteErrorKind kind;
  std::string detail;    // the system's, parser's or serializer's text, the reason, or the id
  std::error_code code;  // kIo
  // "io: {e}", "toml parse: {e}", "serialize: {e}", "invalid keys after edit: {e}",
  // "no such key: {id}"
  std::string to_string() const;
};

namespace keys_write {

// Writes record as the key with its id: replaces the first [[key]] entry with that id in its
// place, or appends a new entry after the last one. The record is written as given (no token is
// made, no time set); the final load check refuses duplicate ids.
[[nodiscard]] core::Result<void, KeyWriteError> upsert_key(const std::filesystem::path& path,
                                                           const KeyRecord& record);

// Sets revoked_at of the first [[key]] entry with that id to now ("+00:00" form), in place when
// the entry has one, else after its last key. kNoSuchKey when there is no such entry (bearer-token
// ids included).
[[nodiscard]] core::Result<void, KeyWriteError> revoke_key(const std::filesystem::path& path,
                                                           std::string_view id, core::UtcTime now);

// The file's document; an empty one when the file does not exist.
[[nodiscard]] core::Result<toml_edit::TomlDocument, KeyWriteError> load_doc(
    const std::filesystem::path& path);

// Checks that doc loads as a KeyStore (kInvalid with the store's error text otherwise) and
// replaces the file with it. Callers of load_doc/commit hold a core::FileEditLock for the path.
[[nodiscard]] core::Result<void, KeyWriteError> commit(const std::filesystem::path& path,
                                                       const toml_edit::TomlDocument& doc);

// The table of one [[key]] entry: id, token, then created_at, expires_at, revoked_at and
// team_id when present (times as RFC 3339 UTC ending in "Z"), scope as an inline table (always),
// budget as an inline table when present.
[[nodiscard]] core::Result<toml_edit::TomlTable, KeyWriteError> key_table(const KeyRecord& record);

}  // namespace keys_write
}  // namespace quillbeck::auth
