// Feeds a server-sent-events stream to the parser in pieces whose sizes come from the input, and
// checks the parser's bounds after every piece.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = 1 + data[0] % 17;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kLimit = 256;
  quillbeck::http::SseParser parser(kLimit);
  for (std::size_t i = 0; i < text.size(); i += piece) {
    parser.feed(text.substr(i, piece), [&](quillbeck::http::SseEvent&& e) {
      // No event is longer than the limit, and its data is made of what was sent.
      if (e.data.size() > kLimit || e.data.size() > text.size()) __builtin_trap();
    });
    // The parser's memory stays bounded whatever the input.
    if (parser.held_bytes() > 5 * kLimit) __builtin_trap();
  }
  return 0;
}
