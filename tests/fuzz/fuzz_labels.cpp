// labels.toml as the SDK socket server reads it (from its data directory; the target writes each
// input there). The reader never fails: it gives the file's labels exactly when the file is a
// flat table of strings, and nothing otherwise.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/labels.hpp"
#include "core/text.hpp"
#include "core/toml_record.hpp"
#include "fuzz_input.hpp"

using namespace quillbeck;

namespace {

// A data directory of this process, removed at exit.
const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    spdlog::set_level(spdlog::level::off);  // a warning for every refused input is noise here
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-fuzz-labels-XXXXXX").string();
    QB_FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(data_dir()); });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Input(data, size).rest();
  {
    std::ofstream out(data_dir() / "labels.toml", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    QB_FUZZ_CHECK(out.good());
  }
  const config::LabelOverrides labels = config::load_label_overrides(data_dir());

  config::LabelOverrides expected;
  auto doc = core::parse_toml(text);
  if (core::is_valid_utf8(text) && doc) {
    bool flat = true;
    for (const auto& [key, node] : *doc) {
      if (!node.is_string()) {
        flat = false;
        break;
      }
      expected.insert_or_assign(std::string(key.str()), node.as_string()->get());
    }
    if (!flat) expected.clear();
  }
  QB_FUZZ_CHECK(labels == expected);
  return 0;
}
