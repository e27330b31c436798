#pragma once
// Helpers shared by the fuzz targets: a reader that cuts one fuzz input into the pieces a target
// needs, a header block parsed the way the server parses it, and the check that stops a target
// when an invariant fails.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::fuzz {

// Stops the run, naming the broken invariant. libFuzzer and the replay driver both report the
// input that got here.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}
#define QB_FUZZ_CHECK(cond)                      \
  do {                                           \
    if (!(cond)) ::quillbeck::fuzz::fail(#cond); \
  } while (0)

// Takes pieces off the front of the input; once it runs dry every piece is empty or zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  bool flag() { return (byte() & 1) != 0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // A piece that ends at the next `sep` (removed) or at the end of the input.
  std::string_view until(char sep) {
    const auto at = rest_.find(sep);
    const std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }
  std::string_view rest() {
    const std::string_view r = rest_;
    rest_ = {};
    return r;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

using HeadRequest = boost::beast::http::request<boost::beast::http::string_body>;

// `lines` as the header block of a GET request, through Beast's parser with the server's head
// limit; none when the parser refuses it (the server would answer 400 and never call a handler).
// A line feed without a carriage return before it counts as CR LF, so that seeds stay readable.
inline std::optional<HeadRequest> parse_head(std::string_view lines) {
  std::string text = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\n' && (i == 0 || lines[i - 1] != '\r')) text.push_back('\r');
    text.push_back(lines[i]);
  }
  text.append("\r\n\r\n");
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  return parser.release();
}

}  // namespace quillbeck::fuzz
