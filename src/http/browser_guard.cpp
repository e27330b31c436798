/*
 * Answers questions about Host, Origin and Content-Type values from their text alone, with no name
 * lookup. Origins are first cut into scheme and authority, authorities into host and port, and the
 * comparisons then work on those pieces. The pieces are views into the caller's text, so they must
 * not outlive it. Text of the wrong shape ends in false.
 */
#include "http/browser_guard.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"

namespace quillbeck::http {

namespace {

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An authority split into its host (brackets of an IPv6 address removed) and its port text
// (empty when none); none when the shape is wrong.
struct Authority {
  std::string_view host;
  std::string_view port;
};

// Fills `out` with views into `authority`; on false it may be half filled and must not be read.
// "[::1]:4749" gives host "::1" and port "4749".
bool split_authority(std::string_view authority, Authority& out) {
  if (authority.empty()) return false;
  std::string_view rest;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host and the port text ":1".
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) {
    out.port = {};
    return !out.host.empty();
  }
  if (rest.front() != ':' || !valid_port(rest.substr(1))) return false;
  out.port = rest.substr(1);
  return !out.host.empty();
}

bool is_loopback_host(std::string_view host, bool bracketed) {
  boost::system::error_code ec;
  if (bracketed) {
    auto addr = boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec && addr.is_loopback();
  }
  if (host == "127.0.0.1" || core::ascii_iequals(host, "localhost")) return true;  // the usual ones first
  auto addr = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// The scheme (lower case) and authority of "scheme://authority"; false for anything else
// (a path, query, fragment or user part included).
bool split_origin(std::string_view origin, std::string& scheme, std::string_view& authority) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = core::ascii_lower(origin.substr(0, sep));
  authority = origin.substr(sep + 3);
  return !authority.empty() && authority.find_first_of("/?#@") == std::string_view::npos;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

// The port a request to `authority` reaches under `scheme`; its default when none is written.
std::string_view effective_port(const Authority& a, std::string_view scheme) {
  // Leading zeros are dropped so that "080" equals "80", with one digit kept. An unknown scheme
  // without a written port gives an empty text.
  std::string_view port = a.port.empty() ? default_port(scheme) : a.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port;
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
  Authority a;
  if (!split_authority(authority, a)) return false;
  // front() needs a non-empty authority, which the split has already ensured.
  return is_loopback_host(a.host, authority.front() == '[');
}

bool is_loopback_origin(std::string_view origin) {
  std::string scheme;
  std::string_view authority;
  return split_origin(origin, scheme, authority) && is_loopback_authority(authority);
}

HostRule host_rule_for_bind(std::string_view bind) {
  HostRule rule;
  rule.bind = std::string(bind);
  // The address parser reads a C string and would stop at the NUL, judging only the text before
  // it.
  if (bind.find('\0') != std::string_view::npos) return rule;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(bind), ec);
  if (ec) return rule;
  rule.check = addr.is_v4() ? addr.to_v4().is_loopback() : addr.to_v6().is_loopback();
  return rule;
}

bool host_allowed(const HostRule& rule, std::string_view host) {
  if (!rule.check) return true;
  Authority a;
  if (!split_authority(host, a)) return false;
  const bool bracketed = host.front() == '[';
  if (is_loopback_host(a.host, bracketed)) return true;
  return !rule.bind.empty() && core::ascii_iequals(a.host, rule.bind);
}

bool same_origin(std::string_view origin, std::string_view host) {
  std::string scheme;
  std::string_view authority;
  if (!split_origin(origin, scheme, authority)) return false;
  Authority o, h;
  if (!split_authority(authority, o) || !split_authority(host, h)) return false;
  return core::ascii_iequals(o.host, h.host) &&
         effective_port(o, scheme) == effective_port(h, scheme);
}

bool is_own_origin(std::string_view origin, std::string_view host) {
  if (same_origin(origin, host)) return true;
  std::string scheme;
  std::string_view authority;
  if (!split_origin(origin, scheme, authority)) return false;
  if (!is_loopback_authority(authority) || !is_loopback_authority(host)) return false;
  Authority o, h;
  if (!split_authority(authority, o) || !split_authority(host, h)) return false;
  return effective_port(o, scheme) == effective_port(h, scheme);
}

bool is_json_media_type(std::string_view content_type) {
  auto type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (core::ascii_iequals(type, "application/json")) return true;
  auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  // Asks for at least one character between the slash and the suffix: "text/x+json" has 11
  // characters and needs more than 10, while "text/+json" has just 10.
  return type.size() > slash + 1 + 5 && core::ascii_iequals(type.substr(type.size() - 5), "+json");
}

}  // namespace quillbeck::http
