// The usage readers of streamed answers, for both wires: the stream is fed whole and again in
// pieces whose sizes come from the input; however it is cut, the parser finds the same usage,
// stops at the same point and holds a bounded amount of memory. The whole-body reader gets the
// same bytes and must agree with a reading of the parsed document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_strict.hpp"
#include "fuzz_input.hpp"
#include "proxy/usage.hpp"

namespace proxy = quillbeck::proxy;

namespace {

void check_counts(const proxy::Usage& u) {
  QB_FUZZ_CHECK(!u.input_tokens || *u.input_tokens >= 0);
  QB_FUZZ_CHECK(!u.output_tokens || *u.output_tokens >= 0);
}

// The whole-body reader's meaning, from the parsed document: the top-level `usage` object's
// integer counts from 0 to 2^63-1, the last value of a repeated name winning.
proxy::Usage usage_from_document(bool anthropic, std::string_view body) {
  using nlohmann::json;
  quillbeck::core::JsonParseOptions opts;
  opts.allow_duplicate_keys = true;
  auto doc = quillbeck::core::parse_json(body, opts);
  if (!doc || !doc->is_object()) return {};
  auto u = doc->find("usage");
  if (u == doc->end() || !u->is_object()) return {};
  auto count = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = u->find(name);
    if (it == u->end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
  };
  if (anthropic) return {count("input_tokens"), count("output_tokens")};
  auto in = count("prompt_tokens");
  auto out = count("completion_tokens");
  return {in ? in : count("input_tokens"), out ? out : count("output_tokens")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbeck::fuzz::Input in(data, size);
  const proxy::Wire wire = in.flag() ? proxy::Wire::kAnthropic : proxy::Wire::kOpenAi;
  const std::uint8_t cut_seed = in.byte();
  const std::string_view stream = in.rest();

  proxy::StreamUsageParser whole(wire);
  whole.feed(stream);
  check_counts(whole.usage());

  proxy::StreamUsageParser pieces(wire);
  std::size_t at = 0, step = 0;
  while (at < stream.size()) {
    // Piece sizes cycle through 1..16 from the seed, so a CR LF or a key can fall anywhere.
    const std::size_t len = 1 + ((cut_seed + step * 7) % 16);
    ++step;
    pieces.feed(stream.substr(at, len));
    at += len;
    QB_FUZZ_CHECK(pieces.held_bytes() <= 5 * proxy::StreamUsageParser::kLineLimit);
    check_counts(pieces.usage());
  }
  QB_FUZZ_CHECK(pieces.usage() == whole.usage());
  QB_FUZZ_CHECK(pieces.done() == whole.done());
  // Once final, more bytes change nothing.
  if (whole.done()) {
    const proxy::Usage before = whole.usage();
    whole.feed(
        "event: message_delta\ndata: {\"usage\":{\"output_tokens\":1}}\n\n"
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n");
    QB_FUZZ_CHECK(whole.usage() == before);
  }

  for (const bool anthropic : {true, false}) {
    const proxy::Usage u = proxy::parse_usage(anthropic ? "anthropic" : "openai", stream);
    check_counts(u);
    QB_FUZZ_CHECK(u == usage_from_document(anthropic, stream));
  }
  return 0;
}
