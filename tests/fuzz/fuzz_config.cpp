// config.toml as the daemon reads it. A document that loads passes validation, and the panel's
// alerts edit written back into it reloads as the same configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_write.hpp"
#include "config/schema.hpp"
#include "fuzz_input.hpp"
#include "toml_edit/document.hpp"

using namespace quillbeck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::Input(data, size).rest());
  auto cfg = config::Config::parse(text);
  if (!cfg) {
    QB_FUZZ_CHECK(!cfg.error().to_string().empty());
    return 0;
  }
  QB_FUZZ_CHECK(cfg->validate().has_value());

  // Rewriting [alerts] the way the panel does keeps every other byte and the alerts themselves.
  auto doc = toml_edit::TomlDocument::parse(text);
  QB_FUZZ_CHECK(doc.has_value());
  auto table = config::alerts_table(cfg->alerts);
  QB_FUZZ_CHECK(table.has_value());
  QB_FUZZ_CHECK(doc->set({"alerts"}, toml_edit::TomlItem(std::move(*table))).has_value());
  auto again = config::Config::parse(doc->text());
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", again.error().to_string().c_str(), doc->text().c_str());
  QB_FUZZ_CHECK(again.has_value());
  QB_FUZZ_CHECK(*again == *cfg);
  return 0;
}
