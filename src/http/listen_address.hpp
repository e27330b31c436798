#pragma once
// The socket address a TCP listener binds, as the configuration writes it: an IPv4 address, or an
// IPv6 address in square brackets, then a colon and the port. No host names: a listener binds
// exactly the address it is given. Pure functions, safe from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::http {

// "127.0.0.1:8080" or "[::1]:8080" as an endpoint; anything else fails with
// "invalid socket address syntax".
[[nodiscard]] core::Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text);

// `bind`, a colon and `port` as a socket address (parse_socket_address).
[[nodiscard]] core::Result<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(
    std::string_view bind, std::uint16_t port);

}  // namespace quillbeck::http
