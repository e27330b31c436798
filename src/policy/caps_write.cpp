/*
 * Edits caps.toml as a document rather than rewriting it from a list of caps. upsert_cap and
 * remove_cap both take the file's edit lock, load the document, change its `cap` entries in memory
 * and end in commit, which reads the new text back as a CapsFile before replacing the file. Until
 * commit's write, an error return leaves the disk untouched. Errors of the TOML editor and of file
 * access are mapped to CapsWriteError on the way out.
 */
#include "policy/caps_write.hpp"

#include "core/atomic_write.hpp"
#include "policy/caps_file.hpp"
#include "policy/file_text.hpp"
#include "toml_edit/edit_error.hpp"
#include "toml_edit/scope.hpp"

namespace quillbeck::policy {

using core::Err;
using core::Ok;
using core::Result;
using toml_edit::TomlArray;
using toml_edit::TomlItem;
using toml_edit::TomlTable;

namespace {

const toml_edit::TomlPath kCap{"cap"};

CapsWriteError from_edit(const toml_edit::TomlEditError& e) {
  return toml_edit::edit_error_from_toml<CapsWriteError>(e);
}

CapsWriteError io_error(const core::AtomicWriteError& e) {
  return toml_edit::edit_error_from_io<CapsWriteError>(e);
}

// An entry without an id, or with one that is not a string, counts as no match, so edits by id
// pass over it.
bool entry_has_id(const toml_edit::TomlDocument& doc, std::size_t i, std::string_view id) {
  auto v = doc.get({"id"}, toml_edit::TomlScope::entry(kCap, i));
  return v && v->as_string() && *v->as_string() == id;
}

Result<void, CapsWriteError> check_cap_entry(const toml_edit::TomlDocument& doc) {
  const auto kind = doc.kind(kCap);
  // kNone is accepted because the first cap of a file has no array yet; append_entry is then
  // called on the absent path.
  if (kind != toml_edit::TomlPathKind::kNone && kind != toml_edit::TomlPathKind::kArrayOfTables) {
    return Err(CapsWriteError{CapsWriteErrorKind::kInvalid, "`cap` is not an array of tables", {}});
  }
  return Ok{};
}

}  // namespace

std::string CapsWriteError::to_string() const {
  return toml_edit::edit_error_text(*this, "invalid caps after edit: ");
}

std::ostream& operator<<(std::ostream& os, const CapsWriteError& e) { return os << e.to_string(); }

namespace caps_write {

Result<toml_edit::TomlDocument, CapsWriteError> load_doc(const std::filesystem::path& path) {
  auto text = read_policy_file(path);
  if (!text) return Err(io_error(text.error()));
  if (!text->has_value()) return toml_edit::TomlDocument();
  auto doc = toml_edit::TomlDocument::parse(std::move(**text));
  if (!doc) return Err(from_edit(doc.error()));
  return std::move(*doc);
}

Result<TomlTable, CapsWriteError> cap_table(const Cap& cap) {
  TomlTable t;
  TomlArray channels;
  for (const auto& c : cap.alert_channels) channels.emplace_back(c);
  t.set("id", cap.id.as_str())
      .set("period", write_period(cap.period_secs))
      .set("limit_cents", cap.limit_cents)
      .set("action", std::string(core::to_string(cap.action)))
      .set("alert_channels", std::move(channels));
  // A rolling cap is written without the key, so an absent `reset` has to keep meaning rolling to
  // the reader.
  if (!is_rolling(cap.reset)) t.set("reset", std::string(as_str(cap.reset)));
  if (cap.team_id) t.set("team_id", *cap.team_id);
  TomlTable scope = toml_edit::scope_to_toml_table(cap.scope);
  // Inline form keeps the scope inside its own [[cap]] entry instead of giving it a table header
  // of its own.
  scope.is_inline = true;
  t.set("scope", std::move(scope));
  // Every text must be writable (valid UTF-8) before anything is changed.
  if (auto w = toml_edit::toml_write_value(TomlItem(t)); !w) return Err(from_edit(w.error()));
  return t;
}

Result<void, CapsWriteError> commit(const std::filesystem::path& path,
                                    const toml_edit::TomlDocument& doc) {
  if (auto file = CapsFile::from_toml_str(doc.text()); !file) {
    // The reader's own text: the parse error, or "duplicate cap id: {id}".
    const auto& e = file.error();
    // The detail of a duplicate is the bare id, so the full wording is taken: "duplicate cap id:
    // a". For a parse error the detail is already the message, and to_string would only add "toml:
    // ".
    std::string why = e.kind == CapsFileErrorKind::kDuplicateId ? e.to_string() : e.detail;
    return Err(CapsWriteError{CapsWriteErrorKind::kInvalid, std::move(why), {}});
  }
  if (auto w = core::atomic_write(path, doc.text()); !w) return Err(io_error(w.error()));
  return Ok{};
}

Result<void, CapsWriteError> upsert_cap(const std::filesystem::path& path, const Cap& cap) {
  core::FileEditLock lock(path);
  auto doc = load_doc(path);
  if (!doc) return Err(std::move(doc).error());
  if (auto ok = check_cap_entry(*doc); !ok) return Err(std::move(ok).error());
  auto table = cap_table(cap);
  if (!table) return Err(std::move(table).error());
  const std::size_t n = doc->entry_count(kCap);
  // Stops at the first match, or at n when there is none, which selects the append below. If two
  // entries already share the id, only the first is replaced and commit then refuses the document
  // as a duplicate.
  std::size_t i = 0;
  while (i < n && !entry_has_id(*doc, i, cap.id.as_str())) ++i;
  auto edit = i < n ? doc->replace_entry(kCap, i, *table) : doc->append_entry(kCap, *table);
  if (!edit) return Err(from_edit(edit.error()));
  return commit(path, *doc);
}

Result<void, CapsWriteError> remove_cap(const std::filesystem::path& path, std::string_view id) {
  core::FileEditLock lock(path);
  auto doc = load_doc(path);
  if (!doc) return Err(std::move(doc).error());
  // With any other kind of `cap` there are no entries to walk; whether the document passes is left
  // to commit.
  if (doc->kind(kCap) == toml_edit::TomlPathKind::kArrayOfTables) {
    // Walks from the back, so removing entry i shifts only entries already visited. Three entries
    // are visited as 2, 1, 0, and a count of zero skips the loop.
    for (std::size_t i = doc->entry_count(kCap); i-- > 0;) {
      if (!entry_has_id(*doc, i, id)) continue;
      if (auto r = doc->remove_entry(kCap, i); !r) return Err(from_edit(r.error()));
    }
  }
  return commit(path, *doc);
}

}  // namespace caps_write
}  // namespace quillbeck::policy
