// The panel's client context: who the client is when the peer may be a trusted reverse proxy
// that reports it in X-Forwarded-For and X-Forwarded-Proto. Input: which peer, which trusted
// networks (one of them read from the input), then a header block.
//
// The address comes from the header only through a trusted peer, and then it is the rightmost
// hop that is neither loopback nor trusted; HTTPS is believed only from a trusted peer; an
// untrusted peer is trusted only when it is loopback.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_net.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"
#include "panel/client_context.hpp"

namespace panel = quillbeck::panel;
namespace config = quillbeck::config;
namespace cc = quillbeck::panel::client_context;
using boost::asio::ip::address;
using boost::asio::ip::make_address;

namespace {

constexpr const char* kPeers[] = {"127.0.0.1",        "::1",         "10.0.0.5",
                                  "::ffff:10.0.0.5",  "203.0.113.9", "2001:db8::7",
                                  "::ffff:127.0.0.1", "192.168.1.1"};
constexpr const char* kNets[] = {"10.0.0.0/8",    "127.0.0.0/8",    "::1/128",
                                 "2001:db8::/32", "192.168.0.0/16", "0.0.0.0/0"};

config::IpAddr to_ip(const address& a) {
  if (a.is_v4()) return config::IpAddr::v4(a.to_v4().to_bytes());
  return config::IpAddr::v6(a.to_v6().to_bytes());
}

bool trusted_by(const std::vector<config::IpNet>& nets, const address& a) {
  for (const auto& n : nets) {
    if (n.contains(to_ip(a))) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The client a trusted peer reports: walking the hops from the right, the first one that parses
// as a bare address and is neither loopback nor trusted.
std::optional<address> reported_client(std::string_view xff,
                                       const std::vector<config::IpNet>& nets) {
  for (;;) {
    const auto comma = xff.rfind(',');
    const auto hop = trim(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
    boost::system::error_code ec;
    if (!hop.empty() && hop.find('%') == std::string_view::npos) {
      auto a = make_address(hop, ec);
      if (!ec) {
        const auto f = cc::fold(a);
        if (!cc::is_loopback(f) && !trusted_by(nets, f)) return f;
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    xff = xff.substr(0, comma);
  }
}

void check_net_text(std::string_view text) {
  auto net = config::IpNet::parse(text);
  if (!net) return;
  QB_FUZZ_CHECK(net->prefix_len <= net->addr.bit_width());
  auto again = config::IpNet::parse(net->to_string());
  QB_FUZZ_CHECK(again && *again == *net);
  QB_FUZZ_CHECK(net->contains(net->addr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbeck::fuzz::Input in(data, size);
  const std::uint8_t peer_pick = in.byte();
  const std::uint8_t net_mask = in.byte();
  const std::string_view net_text = in.until('\n');
  auto req = quillbeck::fuzz::parse_head(in.rest());
  check_net_text(net_text);
  if (!req) return 0;
  const auto& headers = req->base();

  std::vector<config::IpNet> nets;
  for (std::size_t i = 0; i < std::size(kNets); ++i) {
    if (net_mask & (1u << i)) nets.push_back(*config::IpNet::parse(kNets[i]));
  }
  if (auto n = config::IpNet::parse(net_text)) nets.push_back(*n);

  std::optional<address> peer;
  if (peer_pick % (std::size(kPeers) + 1) < std::size(kPeers)) {
    peer = make_address(kPeers[peer_pick % (std::size(kPeers) + 1)]);
  }
  const auto ctx = panel::ClientContext::resolve(peer, headers, nets);

  QB_FUZZ_CHECK(!(ctx.ip.is_v6() && ctx.ip.to_v6().is_v4_mapped()));
  if (!peer) {
    QB_FUZZ_CHECK(ctx.trusted && !ctx.secure && ctx.ip == make_address("127.0.0.1"));
    return 0;
  }
  const address folded = cc::fold(*peer);
  if (!trusted_by(nets, folded)) {
    QB_FUZZ_CHECK(ctx.ip == folded && !ctx.secure && ctx.trusted == cc::is_loopback(folded));
    return 0;
  }
  QB_FUZZ_CHECK(ctx.trusted);
  auto xff = headers.find("x-forwarded-for");
  std::optional<address> reported;
  if (xff != headers.end() && quillbeck::core::is_visible_ascii(xff->value())) {
    reported = reported_client(xff->value(), nets);
  }
  QB_FUZZ_CHECK(ctx.ip == reported.value_or(folded));
  if (reported) QB_FUZZ_CHECK(!cc::is_loopback(ctx.ip) && !trusted_by(nets, ctx.ip));
  auto proto = headers.find("x-forwarded-proto");
  const bool https = proto != headers.end() && boost::beast::iequals(proto->value(), "https");
  QB_FUZZ_CHECK(ctx.secure == https);
  return 0;
}
