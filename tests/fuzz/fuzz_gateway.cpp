// gateway.toml as the gateway reads it. A file that loads is valid; written back as the file's
// text it reads as the same records, and so does the panel's JSON form of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_strict.hpp"
#include "fuzz_input.hpp"
#include "gateway/config.hpp"
#include "gateway/config_write.hpp"

using namespace quillbeck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = gateway::GatewayConfig::parse_toml(fuzz::Input(data, size).rest());
  if (!cfg) {
    QB_FUZZ_CHECK(!cfg.error().to_string().empty());
    return 0;
  }
  QB_FUZZ_CHECK(cfg->validate().has_value());

  // The file's text, as the panel's editor writes it. Only a number TOML cannot hold (above the
  // largest signed 64-bit integer) may refuse to render.
  if (auto text = gateway::render_gateway_toml(*cfg)) {
    auto again = gateway::GatewayConfig::parse_toml(*text);
    if (!again) std::fprintf(stderr, "%s\n---\n%s\n", again.error().to_string().c_str(), text->c_str());
    QB_FUZZ_CHECK(again.has_value());
    QB_FUZZ_CHECK(*again == *cfg);
  }

  // The panel's JSON form, through its text and the strict reader.
  const std::string json_text = gateway::gateway_to_json(*cfg).dump();
  auto doc = core::parse_json(json_text);
  QB_FUZZ_CHECK(doc.has_value());
  auto from_json = gateway::GatewayConfig::from_json(*doc);
  QB_FUZZ_CHECK(from_json.has_value());
  QB_FUZZ_CHECK(*from_json == *cfg);
  return 0;
}
