/*
 * Changes single [[key]] entries of auth.toml by editing a document that keeps the rest of the
 * text. Both edits take the same path: lock the file, load the document, find the entry by id,
 * change it in memory, then commit. Commit loads the edited text as a KeyStore and writes it only
 * if that succeeds. Errors from the file system and the TOML editor are turned into KeyWriteError
 * on the way out.
 */
#include "auth/keys_write.hpp"

#include "core/atomic_write.hpp"
#include "toml_edit/edit_error.hpp"
#include "toml_edit/scope.hpp"

namespace quillbeck::auth {

using core::Err;
using core::Ok;
using core::Result;
using toml_edit::TomlItem;
using toml_edit::TomlTable;

namespace {

const toml_edit::TomlPath kKey{"key"};

KeyWriteError from_edit(const toml_edit::TomlEditError& e) {
  return toml_edit::edit_error_from_toml<KeyWriteError>(e);
}

KeyWriteError io_error(const core::AtomicWriteError& e) {
  return toml_edit::edit_error_from_io<KeyWriteError>(e);
}

// The first entry whose id is a string equal to id.
std::optional<std::size_t> find_entry(const toml_edit::TomlDocument& doc, std::string_view id) {
  const std::size_t n = doc.entry_count(kKey);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = doc.get({"id"}, toml_edit::TomlScope::entry(kKey, i));
    // An entry with no id, or with an id that is not a string, is passed over.
    if (v && v->as_string() && *v->as_string() == id) return i;
  }
  return std::nullopt;
}

// The key's scope as an inline table (fields in declared order, empty tags left out).
TomlTable scope_table(const core::ScopePredicate& p) {
  TomlTable t = toml_edit::scope_to_toml_table(p);
  t.is_inline = true;
  return t;
}

// Gives the "Z" ending; revoke_key formats its time without this helper and gets "+00:00".
std::string write_time(core::UtcTime t) {
  return core::format_rfc3339(t, core::UtcOffset::kZ, core::FractionDigits::kAuto);
}

}  // namespace

std::string KeyWriteError::to_string() const {
  // The shared text function gets the prefix for failed load checks; only the missing key is
  // worded here.
  if (kind == KeyWriteErrorKind::kNoSuchKey) return "no such key: " + detail;
  return toml_edit::edit_error_text(*this, "invalid keys after edit: ");
}

namespace keys_write {

Result<toml_edit::TomlDocument, KeyWriteError> load_doc(const std::filesystem::path& path) {
  auto text = core::read_text_file_if_exists(path);
  if (!text) return Err(io_error(text.error()));
  // With no file, upsert_key can thus create the first entry, while revoke_key finds none and
  // reports kNoSuchKey.
  if (!text->has_value()) return toml_edit::TomlDocument();
  auto doc = toml_edit::TomlDocument::parse(std::move(**text));
  if (!doc) return Err(from_edit(doc.error()));
  return std::move(*doc);
}

Result<void, KeyWriteError> commit(const std::filesystem::path& path,
                                   const toml_edit::TomlDocument& doc) {
  // The whole text is loaded, not just the edited entry, so a defect anywhere in the keys or
  // bearer tokens also stops the write. The store itself is dropped.
  if (auto store = KeyStore::from_toml_str(doc.text()); !store) {
    return Err(KeyWriteError{KeyWriteErrorKind::kInvalid, store.error().to_string(), {}});
  }
  if (auto w = core::atomic_write(path, doc.text()); !w) return Err(io_error(w.error()));
  return Ok{};
}

Result<TomlTable, KeyWriteError> key_table(const KeyRecord& record) {
  TomlTable t;
  // legacy is not written, so a legacy record saved through here would load as an ordinary key.
  t.set("id", record.id).set("token", record.token);
  if (record.created_at) t.set("created_at", write_time(*record.created_at));
  if (record.expires_at) t.set("expires_at", write_time(*record.expires_at));
  if (record.revoked_at) t.set("revoked_at", write_time(*record.revoked_at));
  if (record.team_id) t.set("team_id", *record.team_id);
  t.set("scope", scope_table(record.scope));
  if (record.budget) {
    TomlTable b = TomlTable::inline_table();
    b.set("period", record.budget->period)
        .set("limit_cents", record.budget->limit_cents)
        .set("action", record.budget->action);
    t.set("budget", std::move(b));
  }
  // Every text must be writable (valid UTF-8) before anything is changed.
  if (auto w = toml_edit::toml_write_value(TomlItem(t)); !w) return Err(from_edit(w.error()));
  return t;
}

Result<void, KeyWriteError> upsert_key(const std::filesystem::path& path, const KeyRecord& record) {
  // Taken before the read and held until return. If it were taken only for the write, two threads
  // could edit the same old text and the later write would drop the earlier change.
  core::FileEditLock lock(path);
  auto doc = load_doc(path);
  if (!doc) return Err(std::move(doc).error());
  const auto kind = doc->kind(kKey);
  // kNone is allowed because the first key is simply appended. Something like `key = 1` is refused
  // before any edit.
  if (kind != toml_edit::TomlPathKind::kNone && kind != toml_edit::TomlPathKind::kArrayOfTables) {
    return Err(KeyWriteError{KeyWriteErrorKind::kInvalid, "`key` is not an array of tables", {}});
  }
  auto table = key_table(record);
  if (!table) return Err(std::move(table).error());
  Result<void, toml_edit::TomlEditError> edit = Ok{};
  // Only the first match is replaced. If the file already holds the id twice, the second entry
  // stays and commit refuses the result as a duplicate.
  if (auto i = find_entry(*doc, record.id)) {
    edit = doc->replace_entry(kKey, *i, *table);
  } else {
    edit = doc->append_entry(kKey, *table);
  }
  if (!edit) return Err(from_edit(edit.error()));
  return commit(path, *doc);
}

Result<void, KeyWriteError> revoke_key(const std::filesystem::path& path, std::string_view id,
                                       core::UtcTime now) {
  core::FileEditLock lock(path);
  auto doc = load_doc(path);
  if (!doc) return Err(std::move(doc).error());
  auto i = find_entry(*doc, id);
  if (!i) return Err(KeyWriteError{KeyWriteErrorKind::kNoSuchKey, std::string(id), {}});
  // Sets this one field, so a key revoked earlier gets the new time in place of the old.
  auto edit = doc->set({"revoked_at"}, TomlItem(core::format_rfc3339(now)),
                       toml_edit::TomlScope::entry(kKey, *i));
  if (!edit) return Err(from_edit(edit.error()));
  return commit(path, *doc);
}

}  // namespace keys_write
}  // namespace quillbeck::auth
