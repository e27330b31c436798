// The usage readers of streamed answers, for both wires: the stream is fed whole and again in
// pieces whose sizes come from the input; however it is cut, the parser finds the same usage,
// stops at the same point and holds a bounded amount of memory. The whole-body reader gets the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "proxy/usage.hpp"

namespace proxy = quillbeck::proxy;

namespace {

void check_counts(const proxy::Usage& u) {
  QB_FUZZ_CHECK(!u.input_tokens || *u.input_tokens >= 0);
  QB_FUZZ_CHECK(!u.output_tokens || *u.output_tokens >= 0);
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

  check_counts(proxy::parse_usage("anthropic", stream));
  check_counts(proxy::parse_usage("openai", stream));
  return 0;
}
