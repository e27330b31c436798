/*
 * Loads the daemon's secrets and generates those that have no usable value yet. The two loaders
 * for auth.toml parse it into an editable document, look up their key, and return without writing
 * when the value is usable; otherwise they draw random bytes, change that one key and write the
 * whole text back. The bootstrap token has a plain file of its own and shares just the final
 * write. Nothing here locks a file, and each store writes back what its call read at the start, so
 * loaders that share auth.toml must run one after another.
 */
#include "daemon/auth_init.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::daemon::auth_init {

namespace {

// Size of the raw secret, not of its text: 32 bytes are 64 hex digits. The same constant sizes a
// new secret and checks a stored one, so what is written passes on the next start.
constexpr std::size_t kSecretBytes = 32;

// auth.toml as a format-preserving document; a missing file is an empty one.
core::Result<toml_edit::TomlDocument, std::string> read_auth(const std::filesystem::path& path) {
  auto text = core::read_text_file_if_exists(path);
  if (!text) return core::Err(text.error().message);
  // An absent file is a normal first start, while a file that cannot be read or parsed is an
  // error. Treating the latter as empty would let the next store overwrite the operator's keys.
  if (!*text) return toml_edit::TomlDocument();
  auto doc = toml_edit::TomlDocument::parse(std::move(**text));
  if (!doc) return core::Err(doc.error().message);
  return std::move(*doc);
}

// Sets `table`.`key` to value, adding [table] when missing; anything but a standard table at
// `table` is refused without writing.
core::Result<void, std::string> store_in_table(const std::filesystem::path& path,
                                               toml_edit::TomlDocument& doc,
                                               const std::string& table, const std::string& key,
                                               const toml_edit::TomlItem& value) {
  // Checked before set, so a refusal leaves both the document and the file unchanged. An inline
  // table such as `bearer = {}` is refused too, although the loaders can read values from one.
  const auto kind = doc.kind({table});
  if (kind != toml_edit::TomlPathKind::kNone && kind != toml_edit::TomlPathKind::kTable) {
    return core::Err("auth.toml: [" + table + "] exists but is not a table");
  }
  if (auto r = doc.set({table, key}, value); !r) return core::Err(r.error().message);
  return write_with_mode(path, doc.text(), 0600);
}

// Base64 carries 6 bits a character: 24 bytes (192 bits) give 32 characters after the prefix, and
// 32 bytes (256 bits) give 43.
core::Result<std::string, std::string> prefixed_token(std::string_view prefix, std::size_t bytes) {
  auto raw = core::random_bytes(bytes);
  if (!raw) return core::Err(raw.error().to_string());
  return std::string(prefix) + core::base64url_encode(*raw);
}

}  // namespace

core::Result<std::string, std::string> fresh_bearer_token() { return prefixed_token("qbk_", 24); }

core::Result<std::string, std::string> fresh_bootstrap_token() {
  return prefixed_token("qbb_", 32);
}

core::Result<void, std::string> write_with_mode(const std::filesystem::path& path,
                                                std::string_view text, mode_t mode) {
  if (auto w = core::atomic_write(path, text); !w) return core::Err(w.error().message);
  // chmod sets the exact bits, unaffected by the umask. If it fails, the new text is already in
  // place, so an error from here does not mean the old content is still there.
  if (::chmod(path.c_str(), mode) != 0) {
    return core::Err("set permissions of " + path.string() + ": " +
                     std::error_code(errno, std::generic_category()).message());
  }
  return core::Ok{};
}

core::Result<std::vector<std::string>, std::string> load_or_create_bearers(
    const std::filesystem::path& auth_path) {
  auto doc = read_auth(auth_path);
  if (!doc) return core::Err(std::move(doc).error());
  std::vector<std::string> tokens;
  if (auto item = doc->get({"bearer", "tokens"}); item && item->as_array()) {
    for (const auto& e : *item->as_array()) {
      // Elements that are not strings are skipped: `[1, "tok"]` yields just "tok", and the file is
      // left as it is.
      if (const auto* s = e.as_string()) tokens.push_back(*s);
    }
  }
  if (!tokens.empty()) return tokens;
  auto fresh = fresh_bearer_token();
  if (!fresh) return core::Err(std::move(fresh).error());
  // Replaces the whole value of tokens, so `[1, 2]` or a plain string there is lost.
  if (auto r = store_in_table(auth_path, *doc, "bearer", "tokens", toml_edit::TomlArray{*fresh});
      !r) {
    return core::Err(std::move(r).error());
  }
  return std::vector<std::string>{*fresh};
}

core::Result<std::string, std::string> load_or_create_session_secret(
    const std::filesystem::path& auth_path, const config::EnvLookup& env) {
  // A variable that is set decides the result alone: a bad value is an error, not a reason to fall
  // back to auth.toml, which is not even opened.
  if (auto value = env("QUILLBECK_SESSION_SECRET")) {
    auto bytes = core::hex_decode(*value);
    if (!bytes) return core::Err(std::string("QUILLBECK_SESSION_SECRET is not valid hex"));
    // The message counts decoded bytes, so 66 digits are reported as 33. An empty value decodes to
    // 0 bytes and fails here.
    if (bytes->size() != kSecretBytes) {
      return core::Err(
          "QUILLBECK_SESSION_SECRET must be exactly 64 hex characters (32 bytes), got " +
          std::to_string(bytes->size()));
    }
    return std::move(*bytes);
  }
  auto doc = read_auth(auth_path);
  if (!doc) return core::Err(std::move(doc).error());
  if (auto item = doc->get({"session", "secret"}); item && item->as_string()) {
    auto bytes = core::hex_decode(*item->as_string());
    // Unlike the variable, an unusable stored value is no error: control falls through and a new
    // secret replaces it.
    if (bytes && bytes->size() == kSecretBytes) return std::move(*bytes);
  }
  auto fresh = core::random_bytes(kSecretBytes);
  if (!fresh) return core::Err(fresh.error().to_string());
  const std::string hex = core::hex_encode(std::string_view(*fresh));
  // A secret that could not be stored is not returned, because the next start would not find it
  // again.
  if (auto r = store_in_table(auth_path, *doc, "session", "secret", toml_edit::TomlItem(hex)); !r) {
    return core::Err(std::move(r).error());
  }
  return std::move(*fresh);
}

core::Result<std::string, std::string> load_or_create_bootstrap_token(
    const std::filesystem::path& token_path, const config::EnvLookup& env) {
  if (auto value = env("QUILLBECK_BOOTSTRAP_TOKEN")) {
    const auto trimmed = core::trim_space(*value);
    if (trimmed.empty())
      return core::Err(std::string("QUILLBECK_BOOTSTRAP_TOKEN is set but empty"));
    return std::string(trimmed);
  }
  auto text = core::read_text_file_if_exists(token_path);
  if (!text) return core::Err(text.error().message);
  if (*text) {
    const auto trimmed = core::trim_space(**text);
    // A blank file is an error and is not replaced with a new token, in contrast to the session
    // secret.
    if (trimmed.empty()) {
      return core::Err("bootstrap token file " + token_path.string() +
                       " is present but empty/corrupt");
    }
    return std::string(trimmed);
  }
  auto fresh = fresh_bootstrap_token();
  if (!fresh) return core::Err(std::move(fresh).error());
  // Written before the log line, so the file named there already exists.
  if (auto w = write_with_mode(token_path, *fresh, 0600); !w)
    return core::Err(std::move(w).error());
  core::logger(kLogTarget)
      ->info(
          "first-admin bootstrap token written to {}; send it as the X-Bootstrap-Token header on "
          "/api/auth/setup",
          token_path.string());
  return std::move(*fresh);
}

}  // namespace quillbeck::daemon::auth_init
