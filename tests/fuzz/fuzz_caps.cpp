// caps.toml as the policy engine reads it. A file that loads has unique cap ids, and its caps
// written back by the panel's caps editor load again as the same caps.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_input.hpp"
#include "policy/caps_file.hpp"
#include "policy/caps_write.hpp"
#include "toml_edit/document.hpp"

using namespace quillbeck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto caps = policy::CapsFile::from_toml_str(fuzz::Input(data, size).rest());
  if (!caps) {
    QB_FUZZ_CHECK(!caps.error().to_string().empty());
    return 0;
  }
  std::set<std::string> ids;
  for (const auto& cap : caps->cap) QB_FUZZ_CHECK(ids.insert(cap.id.as_str()).second);

  toml_edit::TomlDocument doc;
  for (const auto& cap : caps->cap) {
    auto table = policy::caps_write::cap_table(cap);
    QB_FUZZ_CHECK(table.has_value());
    QB_FUZZ_CHECK(doc.append_entry({"cap"}, *table).has_value());
  }
  auto again = policy::CapsFile::from_toml_str(doc.text());
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", again.error().to_string().c_str(), doc.text().c_str());
  QB_FUZZ_CHECK(again.has_value());
  QB_FUZZ_CHECK(again->cap == caps->cap);
  return 0;
}
