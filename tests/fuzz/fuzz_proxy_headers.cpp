// The proxy's header reading: the agent and its tags taken from the `quillbeck-*` headers, their
// removal before the request goes upstream, and the headers that do go upstream. The input is a
// header block, parsed the way the server parses it.
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "fuzz_input.hpp"
#include "proxy/agent_headers.hpp"
#include "proxy/upstream_headers.hpp"

namespace proxy = quillbeck::proxy;
namespace core = quillbeck::core;

namespace {

bool visible(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool ours(std::string_view name) {
  return boost::beast::iequals(name, "quillbeck-agent") ||
         (name.size() >= 14 && boost::beast::iequals(name.substr(0, 14), "quillbeck-tag-"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req =
      quillbeck::fuzz::parse_head(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) return 0;
  auto& headers = req->base();

  const auto meta = proxy::extract_quillbeck_metadata(headers);
  if (meta.agent) {
    QB_FUZZ_CHECK(visible(*meta.agent));
    // The agent is the last visible `quillbeck-agent` value.
    std::string last;
    for (const auto& f : headers) {
      if (boost::beast::iequals(f.name_string(), "quillbeck-agent") && visible(f.value())) {
        last = std::string(f.value());
      }
    }
    QB_FUZZ_CHECK(last == *meta.agent);
    // An agent name the identifier rule accepts is kept as sent.
    if (auto id = core::AgentId::parse(*meta.agent)) QB_FUZZ_CHECK(id->as_str() == *meta.agent);
  }
  for (const auto& [name, value] : meta.tags) {
    QB_FUZZ_CHECK(visible(value));
    for (char c : name) QB_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }

  // What goes upstream: visible values only, no compression asked for, nothing else dropped.
  const auto up = proxy::upstream_headers(headers);
  std::size_t kept = 0;
  for (const auto& f : headers) {
    if (visible(f.value()) && !boost::beast::iequals(f.name_string(), "accept-encoding")) ++kept;
  }
  std::size_t sent = 0;
  for (const auto& f : up) {
    QB_FUZZ_CHECK(visible(f.value()));
    QB_FUZZ_CHECK(!boost::beast::iequals(f.name_string(), "accept-encoding"));
    ++sent;
  }
  QB_FUZZ_CHECK(sent == kept);

  // Stripping removes every header of ours, valid or not, and only those.
  std::size_t others = 0;
  for (const auto& f : headers) others += ours(f.name_string()) ? 0 : 1;
  const auto stripped = proxy::without_quillbeck_headers(headers);
  std::size_t left = 0;
  for (const auto& f : stripped) {
    QB_FUZZ_CHECK(!ours(f.name_string()));
    ++left;
  }
  QB_FUZZ_CHECK(left == others);
  QB_FUZZ_CHECK(!proxy::extract_quillbeck_metadata(stripped).agent);

  // A cached answer keeps lower-case names and visible values, never a cookie.
  for (const auto& [name, value] : proxy::cacheable_headers(stripped)) {
    QB_FUZZ_CHECK(visible(value));
    QB_FUZZ_CHECK(name != "set-cookie" && !proxy::is_hop_by_hop(name));
    for (char c : name) QB_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  return 0;
}
