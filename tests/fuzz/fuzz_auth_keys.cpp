// auth.toml as the key store reads it. In a store that loads, the bearer tokens come first as
// "legacy-<i>", a presented token resolves to the last record holding it while that record is
// valid, and the keys written back by the panel's key editor load again unchanged.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "auth/keys.hpp"
#include "auth/keys_write.hpp"
#include "fuzz_input.hpp"
#include "toml_edit/document.hpp"

using namespace quillbeck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = auth::KeyStore::from_toml_str(fuzz::Input(data, size).rest());
  if (!store) {
    QB_FUZZ_CHECK(!store.error().to_string().empty());
    return 0;
  }
  const auto& records = store->records();
  std::size_t legacy = 0;
  std::set<std::string> key_ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].legacy) {
      QB_FUZZ_CHECK(i == legacy);  // every bearer token ahead of the keys
      QB_FUZZ_CHECK(records[i].id == "legacy-" + std::to_string(legacy));
      ++legacy;
    } else {
      QB_FUZZ_CHECK(key_ids.insert(records[i].id).second);
    }
  }

  // The last record of each token decides, valid or not.
  const core::UtcTime now = core::from_unix_seconds(1'800'000'000);
  std::map<std::string, const auth::KeyRecord*> last;
  for (const auto& r : records) last[r.token] = &r;
  for (const auto& [token, rec] : last) {
    auto found = store->resolve_key("Bearer " + token, now);
    if (token.empty() || !rec->is_valid(now)) {
      QB_FUZZ_CHECK(!found);
    } else {
      QB_FUZZ_CHECK(found && *found == *rec);
    }
  }

  // Written back: the bearer tokens as a list, each key as the editor writes its entry.
  toml_edit::TomlDocument doc;
  if (legacy > 0) {
    toml_edit::TomlArray tokens;
    for (std::size_t i = 0; i < legacy; ++i) tokens.emplace_back(records[i].token);
    QB_FUZZ_CHECK(
        doc.set({"bearer", "tokens"}, toml_edit::TomlItem(std::move(tokens))).has_value());
  }
  for (std::size_t i = legacy; i < records.size(); ++i) {
    auto table = auth::keys_write::key_table(records[i]);
    QB_FUZZ_CHECK(table.has_value());
    QB_FUZZ_CHECK(doc.append_entry({"key"}, *table).has_value());
  }
  auto again = auth::KeyStore::from_toml_str(doc.text());
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", again.error().to_string().c_str(), doc.text().c_str());
  QB_FUZZ_CHECK(again.has_value());
  QB_FUZZ_CHECK(again->records() == records);
  return 0;
}
