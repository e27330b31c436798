#pragma once
// Who is talking to the panel: the client's address (the forwarded one when the peer is a
// trusted reverse proxy), whether it came over HTTPS through such a proxy, and whether the
// connection can be trusted at all (a loopback peer or a trusted proxy). The first layer of the
// panel router attaches it to every request; it never refuses anything.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "config/ip_net.hpp"
#include "http/handler.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel {

struct ClientContext {
  boost::asio::ip::address ip;  // IPv4-mapped addresses folded to IPv4
  bool secure = false;          // HTTPS reported by a trusted proxy
  bool trusted = false;         // the peer is loopback or a trusted proxy

  // Resolves the context of a request from its peer address, headers and the trusted networks.
  // Without a peer (the router driven in-process) the client is 127.0.0.1, trusted.
  static ClientContext resolve(const std::optional<boost::asio::ip::address>& peer,
                               const http::bhttp::fields& headers,
                               const std::vector<config::IpNet>& trusted);
};

namespace client_context {

// The connection's peer address, as the listener attached it; never read from a header.
std::optional<boost::asio::ip::address> peer_ip(const http::Request& req);

// ::ffff:a.b.c.d becomes a.b.c.d; everything else is returned as it is.
boost::asio::ip::address fold(const boost::asio::ip::address& a);
// 127.0.0.0/8 or ::1 (no other IPv6 address, IPv4-compatible forms included).
bool is_loopback(const boost::asio::ip::address& a);

// Layer 1: attaches the ClientContext, built with a fresh configuration snapshot.
http::Middleware layer(AppState state);

}  // namespace client_context
}  // namespace quillbeck::panel
