/*
 * Parses address and port strictly into a TCP endpoint, without any name lookup. The form with a
 * separate port is joined into one string and sent through the same parser, so both accept the
 * same syntax.
 */
#include "http/listen_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace quillbeck::http {

core::Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text) {
  const std::string kInvalid = "invalid socket address syntax";
  std::string_view port;
  boost::system::error_code ec;
  boost::asio::ip::address addr;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return core::Err(kInvalid);
    // `close` is the index of ']': in "[::1]:80" it is 4, so the address is the 3 characters from
    // index 1 and the port starts at index 6.
    addr = boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return core::Err(kInvalid);
    addr = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    port = text.substr(colon + 1);
  }
  // Both branches leave their address error in `ec` for this check. Five digits at most keep the
  // sum below at 99999 or less, so it cannot overflow.
  if (ec || port.empty() || port.size() > 5) return core::Err(kInvalid);
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return core::Err(kInvalid);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return core::Err(kInvalid);
  return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(value));
}

core::Result<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(
    std::string_view bind, std::uint16_t port) {
  return parse_socket_address(std::string(bind) + ":" + std::to_string(port));
}

}  // namespace quillbeck::http
