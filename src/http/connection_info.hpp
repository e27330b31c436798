#pragma once
// What the server knows about the peer of one connection, fixed at accept time and shared by
// every request of the connection.
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "http/extensions.hpp"

namespace quillbeck::http {

// The kernel's credentials of the process at the other end of a Unix socket (SO_PEERCRED).
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct ConnectionInfo {
  std::optional<boost::asio::ip::tcp::endpoint> remote;  // TCP connections
  std::optional<boost::asio::ip::tcp::endpoint> local;   // TCP connections
  std::optional<PeerCredentials> peer;  // Unix-socket connections, when the kernel told them
  Extensions ext;  // per-connection state attached by ServerOptions::on_connect
};

}  // namespace quillbeck::http
