#pragma once
// Virtual keys: the records of the credentials file auth.toml and their lookup.
//
// auth.toml holds the daemon's bearer tokens ([bearer] tokens = [...]), the panel's session
// secret ([session], not read here) and the operator's virtual keys ([[key]] tables). A KeyStore
// is built once per load and never changes; every bearer token becomes a key record with the id
// "legacy-<i>" ahead of the [[key]] records. The daemon's credentials watcher reloads the file
// and swaps a new store into the KeyStoreHandle; readers keep the store they took.
//
// KeyStore and KeyRecord are immutable values, safe to share between threads; resolve_key takes
// no lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "core/scope.hpp"
#include "core/snapshot_slot.hpp"
#include "core/time.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::auth {

// A key's spend budget, kept as written; the policy engine checks it when it makes the key's cap.
struct KeyBudget {
  std::string period;  // "30d", " 12 h "
  std::int64_t limit_cents = 0;
  std::string action;  // "alert", "block" or "require_approval"
  friend bool operator==(const KeyBudget&, const KeyBudget&) = default;
};

struct KeyRecord {
  std::string id;
  std::string token;  // compared byte for byte with what follows "Bearer "
  core::ScopePredicate scope;
  std::optional<KeyBudget> budget;
  std::optional<core::UtcTime> created_at;
  std::optional<core::UtcTime> expires_at;
  std::optional<core::UtcTime> revoked_at;
  std::optional<std::int64_t> team_id;
  bool legacy = false;  // made from a [bearer] token; never read from or written to the file

  // A record with the empty scope and nothing else, marked legacy.
  static KeyRecord anonymous(std::string id, std::string token);
  // Not revoked, and either no expiry or now strictly before it.
  bool is_valid(core::UtcTime now) const;

  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

enum class KeyStoreErrorKind { kParse, kIo, kDuplicateId };

struct KeyStoreError {
  KeyStoreErrorKind kind;
  std::string detail;    // kParse: the TOML reader's text; kIo: the system's; kDuplicateId: the id
  std::string path;      // kIo: the file
  std::error_code code;  // kIo: the system error
  // "auth.toml parse error: {e}", "read {path}: {source}", "duplicate key id: {id}"
  std::string to_string() const;
};

class KeyStore {
 public:
  KeyStore() = default;

  [[nodiscard]] static core::Result<KeyStore, KeyStoreError> from_toml_str(std::string_view text);
  // A missing file is an empty store; any other read failure (invalid UTF-8, a directory) is kIo.
  [[nodiscard]] static core::Result<KeyStore, KeyStoreError> load_from_path(
      const std::filesystem::path& path);

  // Bearer-token records first, then the [[key]] records, in file order.
  const std::vector<KeyRecord>& records() const { return records_; }

  // The record that an Authorization value ("Bearer <token>") names, or none: absent, malformed,
  // unknown, revoked and expired all give none. Every record is compared, in time that does not
  // depend on where a token differs; with several records of one token the last one decides.
  std::optional<KeyRecord> resolve_key(std::optional<std::string_view> authorization,
                                       core::UtcTime now) const;

 private:
  std::vector<KeyRecord> records_;
};

// The live key store: copies of a handle share one slot. load() and swap() are safe from any
// thread; a loaded store stays as it was after a swap.
class KeyStoreHandle {
 public:
  explicit KeyStoreHandle(KeyStore store)
      : slot_(std::make_shared<core::SnapshotSlot<KeyStore>>(
            std::make_shared<const KeyStore>(std::move(store)))) {}
  std::shared_ptr<const KeyStore> load() const { return slot_->load(); }
  void swap(KeyStore store) { slot_->store(std::make_shared<const KeyStore>(std::move(store))); }

 private:
  std::shared_ptr<core::SnapshotSlot<KeyStore>> slot_;
};

KeyStoreHandle new_handle(KeyStore store);

// The prefix of every key token (the daemon's own bearer tokens begin with "qbk_").
inline constexpr std::string_view kKeyTokenPrefix = "qvk_";

// A new key token: kKeyTokenPrefix and 24 random bytes as 48 lower-case hex digits. Fails only
// when the system's random source does.
[[nodiscard]] core::Result<std::string, core::CryptoError> generate_token();

}  // namespace quillbeck::auth

namespace quillbeck::core {

// KeyBudget in TOML (the [[key]] budget table) and JSON (the panel's request bodies): period,
// limit_cents and action, all required, other keys ignored.
template <>
struct TomlValue<auth::KeyBudget> {
  static Result<auth::KeyBudget, TomlError> read(const toml::node& n, std::string_view path);
};
template <>
struct JsonValue<auth::KeyBudget> {
  static Result<auth::KeyBudget, JsonReadError> read(const nlohmann::json& v,
                                                     std::string_view path);
};

}  // namespace quillbeck::core
