/*
 * Turns the text of auth.toml into an immutable list of key records and finds the record that a
 * request's Authorization value names. Loading goes from file to text to parsed TOML, then through
 * one reader per table, and ends with a check for duplicate ids over all records together. Lookup
 * scans the whole list and only then looks at revocation and expiry. New tokens are made here too,
 * and a key's budget is read from both TOML and JSON.
 */
#include "auth/keys.hpp"

#include <unordered_set>

#include "core/text.hpp"
#include "core/atomic_write.hpp"

namespace quillbeck::auth {
namespace {

using core::Err;
using core::RecordReader;
using core::Result;
using core::TomlError;

// Takes quoted strings only: a bare TOML date-time is a different node type and gives a type
// error. The lenient parser also accepts forms such as "2026-01-01 10:00:00 +0100".
Result<core::UtcTime, TomlError> read_time(const toml::node& n, std::string_view path) {
  const auto* s = n.as_string();
  if (s == nullptr) return Err(core::toml_type_error(n, path, "an RFC 3339 date-time string"));
  auto t = core::parse_rfc3339_lenient(s->get());
  if (!t) return Err(core::toml_value_error(n, path, t.error().message));
  return *t;
}

// The results of req and opt are not looked at one by one; a missing or bad field comes out of
// finish. legacy is not among the fields, so a record read here keeps it false.
Result<KeyRecord, TomlError> read_key(const toml::node& n, std::string_view path) {
  RecordReader r(
      n, std::string(path),
      {"id", "token", "scope", "budget", "created_at", "expires_at", "revoked_at", "team_id"});
  KeyRecord k;
  r.req("id", k.id);
  r.req("token", k.token);
  r.opt("scope", k.scope);
  r.opt("budget", k.budget);
  r.opt("created_at", k.created_at, read_time);
  r.opt("expires_at", k.expires_at, read_time);
  r.opt("revoked_at", k.revoked_at, read_time);
  r.opt("team_id", k.team_id);
  return r.finish(std::move(k));
}

Result<std::vector<KeyRecord>, TomlError> read_keys(const toml::node& n, std::string_view path) {
  const toml::array* a = n.as_array();
  if (a == nullptr) return Err(core::toml_type_error(n, path, "a sequence"));
  std::vector<KeyRecord> out;
  for (std::size_t i = 0; i < a->size(); ++i) {
    // The index goes into the path so that an error points at the entry; the first bad entry ends
    // the whole load.
    auto k = read_key(*a->get(i), core::toml_index_path(path, i));
    if (!k) return Err(std::move(k).error());
    out.push_back(std::move(*k));
  }
  return out;
}

Result<std::vector<std::string>, TomlError> read_bearer(const toml::node& n,
                                                        std::string_view path) {
  RecordReader r(n, std::string(path), {"tokens"});
  std::vector<std::string> tokens;
  r.opt("tokens", tokens);
  return r.finish(std::move(tokens));
}

}  // namespace

KeyRecord KeyRecord::anonymous(std::string id, std::string token) {
  KeyRecord k;
  k.id = std::move(id);
  k.token = std::move(token);
  k.legacy = true;
  return k;
}

// Only the presence of revoked_at counts, not its time, so a revocation dated in the future
// already makes the key invalid. resolve_key applies the same rule in its own code, so change both
// together.
bool KeyRecord::is_valid(core::UtcTime now) const {
  return !revoked_at && (!expires_at || now < *expires_at);
}

std::string KeyStoreError::to_string() const {
  switch (kind) {
    case KeyStoreErrorKind::kParse:
      return "auth.toml parse error: " + detail;
    case KeyStoreErrorKind::kIo:
      return "read " + path + ": " + detail;
    case KeyStoreErrorKind::kDuplicateId:
      return "duplicate key id: " + detail;
  }
  return detail;
}

Result<KeyStore, KeyStoreError> KeyStore::from_toml_str(std::string_view text) {
  auto parsed = core::parse_toml(text);
  if (!parsed)
    return Err(KeyStoreError{KeyStoreErrorKind::kParse, parsed.error().to_string(), {}, {}});
  RecordReader root(*parsed, "", {"bearer", "key"});
  std::vector<std::string> bearer;
  std::vector<KeyRecord> keys;
  root.opt("bearer", bearer, read_bearer);
  root.opt("key", keys, read_keys);
  if (auto r = root.finish(); !r) {
    return Err(KeyStoreError{KeyStoreErrorKind::kParse, r.error().to_string(), {}, {}});
  }
  KeyStore store;
  store.records_.reserve(bearer.size() + keys.size());
  for (std::size_t i = 0; i < bearer.size(); ++i) {
    // The id comes from the position: tokens ["A", "B"] give legacy-0 and legacy-1, and reordering
    // them in the file moves the ids.
    store.records_.push_back(KeyRecord::anonymous("legacy-" + std::to_string(i), bearer[i]));
  }
  for (auto& k : keys) store.records_.push_back(std::move(k));
  // The set holds views into the ids of store.records_, so the vector must not change from here
  // on. Bearer records are included, so a [[key]] named "legacy-0" clashes with the first bearer
  // token. Repeated tokens are not refused; resolve_key settles those.
  std::unordered_set<std::string_view> seen;
  for (const auto& rec : store.records_) {
    if (!seen.insert(rec.id).second) {
      return Err(KeyStoreError{KeyStoreErrorKind::kDuplicateId, rec.id, {}, {}});
    }
  }
  return store;
}

Result<KeyStore, KeyStoreError> KeyStore::load_from_path(const std::filesystem::path& path) {
  auto text = core::read_text_file_if_exists(path);
  if (!text) {
    const std::error_code code = text.error().code;
    // Text that is not UTF-8 arrives as illegal_byte_sequence and gets its own wording instead of
    // the system's message.
    std::string detail =
        code == std::errc::illegal_byte_sequence ? std::string(core::kNotUtf8Text) : code.message();
    return Err(KeyStoreError{KeyStoreErrorKind::kIo, std::move(detail), path.string(), code});
  }
  if (!text->has_value()) return KeyStore();
  return from_toml_str(**text);
}

std::optional<KeyRecord> KeyStore::resolve_key(std::optional<std::string_view> authorization,
                                               core::UtcTime now) const {
  constexpr std::string_view kScheme = "Bearer ";
  // "Bearer " has 7 characters, so a value of 7 or fewer carries no token and an empty one is
  // never compared. The scheme must match in case.
  if (!authorization || authorization->size() <= kScheme.size() ||
      authorization->substr(0, kScheme.size()) != kScheme) {
    return std::nullopt;
  }
  const std::string_view presented = authorization->substr(kScheme.size());
  // Visit every record; remember the last match without a data-dependent branch.
  std::size_t found = 0;
  std::size_t matched = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const std::string& token = records_[i].token;
    const std::size_t same_length = token.size() == presented.size() ? 1 : 0;
    // The bitwise & evaluates both sides, where && would skip the comparison for tokens of another
    // length.
    const std::size_t equal =
        same_length & static_cast<std::size_t>(core::constant_time_equal(token, presented));
    // equal is 0 or 1, and 0 - 1 wraps to all one bits. A match thus replaces found with i, and a
    // miss keeps it: with matches at 0 and 3, found ends as 3.
    const std::size_t mask = 0 - equal;
    found = (found & ~mask) | (i & mask);
    matched |= equal;
  }
  // found is 0 both for no match and for a match on the first record; matched tells them apart.
  if (matched == 0) return std::nullopt;
  const KeyRecord& rec = records_[found];
  // Checked on the chosen record only, so an earlier live record with the same token does not
  // stand in for a revoked one.
  if (rec.revoked_at) return std::nullopt;
  if (rec.expires_at && now >= *rec.expires_at) return std::nullopt;
  return rec;
}

KeyStoreHandle new_handle(KeyStore store) { return KeyStoreHandle(std::move(store)); }

core::Result<std::string, core::CryptoError> generate_token() {
  // 24 bytes give 48 digits, so with the 4-character prefix a token has 52 characters.
  auto hex = core::random_token_hex(24);
  if (!hex) return Err(std::move(hex).error());
  return std::string(kKeyTokenPrefix) + *hex;
}

}  // namespace quillbeck::auth

namespace quillbeck::core {

// period and action are taken as any text; their meaning is not checked at this point.
Result<auth::KeyBudget, TomlError> TomlValue<auth::KeyBudget>::read(const toml::node& n,
                                                                    std::string_view path) {
  RecordReader r(n, std::string(path), {"period", "limit_cents", "action"});
  auth::KeyBudget b;
  r.req("period", b.period);
  r.req("limit_cents", b.limit_cents);
  r.req("action", b.action);
  return r.finish(std::move(b));
}

// Keep the field list and the required fields the same as in the TOML reader above, so that both
// sources accept the same budgets.
Result<auth::KeyBudget, JsonReadError> JsonValue<auth::KeyBudget>::read(const nlohmann::json& v,
                                                                        std::string_view path) {
  JsonRecordReader r(v, std::string(path), {"period", "limit_cents", "action"});
  auth::KeyBudget b;
  r.req("period", b.period);
  r.req("limit_cents", b.limit_cents);
  r.req("action", b.action);
  return r.finish(std::move(b));
}

}  // namespace quillbeck::core
