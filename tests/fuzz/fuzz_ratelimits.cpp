// ratelimits.toml as the rate limiter reads it. A file that loads holds only rules the limiter
// can apply: unique ids, a window longer than zero and at least one limit each.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_input.hpp"
#include "policy/ratelimits_file.hpp"

using namespace quillbeck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Input(data, size).rest();
  auto file = policy::RateLimitsFile::from_toml_str(text);
  if (!file) {
    QB_FUZZ_CHECK(!file.error().to_string().empty());
    return 0;
  }
  std::set<std::string> ids;
  for (const auto& rule : file->ratelimit) {
    QB_FUZZ_CHECK(ids.insert(rule.id).second);
    QB_FUZZ_CHECK(rule.window_secs > 0);
    QB_FUZZ_CHECK(rule.max_requests || rule.max_tokens);
  }
  QB_FUZZ_CHECK(file->validate().has_value());
  auto again = policy::RateLimitsFile::from_toml_str(text);
  QB_FUZZ_CHECK(again.has_value() && again->ratelimit == file->ratelimit);
  return 0;
}
