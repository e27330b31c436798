// Feeds a server-sent-events stream to the parser in pieces whose sizes come from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = 1 + data[0] % 17;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  quillbeck::http::SseParser parser(256);
  std::size_t events = 0;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    parser.feed(text.substr(i, piece), [&](quillbeck::http::SseEvent&& e) {
      ++events;
      if (e.data.size() > 256 + text.size()) __builtin_trap();
    });
  }
  return 0;
}
