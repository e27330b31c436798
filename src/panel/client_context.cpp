/*
 * Works out a request's client address and two flags from the peer address and the forwarded
 * headers. The peer is folded to IPv4 where it can be and matched against the trusted networks;
 * only a match lets the headers count. The address list is then read from its right end, and the
 * first entry that is neither loopback nor trusted becomes the client.
 */
#include "panel/client_context.hpp"

#include <boost/beast/core/string.hpp>

#include "core/text.hpp"

namespace quillbeck::panel {

namespace client_context {

namespace {

config::IpAddr to_ip_addr(const boost::asio::ip::address& a) {
  if (a.is_v4()) return config::IpAddr::v4(a.to_v4().to_bytes());
  return config::IpAddr::v6(a.to_v6().to_bytes());
}

bool in_any(const std::vector<config::IpNet>& nets, const boost::asio::ip::address& a) {
  const auto ip = to_ip_addr(a);
  for (const auto& n : nets) {
    if (n.contains(ip)) return true;
  }
  return false;
}

// A bare IP address: no port, brackets or zone.
std::optional<boost::asio::ip::address> parse_bare(std::string_view text) {
  // make_address accepts a scoped address such as fe80::1%eth0, so the zone has to be refused
  // before parsing.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first line of a header, if present.
std::optional<std::string_view> first_header(const http::bhttp::fields& h, std::string_view name) {
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  return std::string_view(it->value());
}

}  // namespace

boost::asio::ip::address fold(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool is_loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<boost::asio::ip::address> peer_ip(const http::Request& req) {
  const auto& remote = req.connection().remote;
  if (!remote) return std::nullopt;
  return remote->address();
}

}  // namespace client_context

ClientContext ClientContext::resolve(const std::optional<boost::asio::ip::address>& peer,
                                     const http::bhttp::fields& headers,
                                     const std::vector<config::IpNet>& trusted) {
  using namespace client_context;
  if (!peer) return ClientContext{boost::asio::ip::make_address_v4("127.0.0.1"), false, true};
  const auto folded = fold(*peer);
  // A loopback peer outside the trusted networks counts as trusted, yet its headers are not read.
  if (!in_any(trusted, folded)) return ClientContext{folded, false, is_loopback(folded)};

  ClientContext ctx{folded, false, true};
  auto xff = first_header(headers, "x-forwarded-for");
  if (xff && core::is_visible_ascii(*xff)) {
    std::string_view rest = *xff;
    for (;;) {
      auto comma = rest.rfind(',');
      std::string_view piece = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      if (auto a = parse_bare(trim(piece))) {
        auto f = fold(*a);
        if (!is_loopback(f) && !in_any(trusted, f)) {
          ctx.ip = f;
          break;
        }
      }
      // This exit must precede the cut: with no comma, substr(0, npos) would keep the whole text
      // and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  auto proto = first_header(headers, "x-forwarded-proto");
  ctx.secure = proto && core::is_visible_ascii(*proto) && boost::beast::iequals(*proto, "https");
  return ctx;
}

}  // namespace quillbeck::panel
