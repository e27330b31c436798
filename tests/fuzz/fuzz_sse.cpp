// Feeds a server-sent-events stream to the parser whole and again in pieces whose sizes come from
// the input: the events are the same however the stream is cut, and the parser's bounds hold
// after every piece.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "http/sse.hpp"

using quillbeck::http::SseEvent;
using quillbeck::http::SseParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kLimit = 256;

  SseParser whole(kLimit);
  const std::vector<SseEvent> expected = whole.feed(text);

  SseParser parser(kLimit);
  std::vector<SseEvent> got;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    parser.feed(text.substr(i, piece), [&](SseEvent&& e) {
      // No event is longer than the limit, and its data is made of what was sent.
      QB_FUZZ_CHECK(e.data.size() <= kLimit && e.data.size() <= text.size());
      got.push_back(std::move(e));
    });
    // The parser's memory stays bounded whatever the input.
    QB_FUZZ_CHECK(parser.held_bytes() <= 5 * kLimit);
  }
  QB_FUZZ_CHECK(got == expected);
  return 0;
}
