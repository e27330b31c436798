/*
 * Selects which header fields are copied from an agent's request and from an upstream answer that
 * may be cached. Both copies walk the fields in order and leave out values that are not visible
 * ASCII; the source is left unchanged.
 */
#include "proxy/headers.hpp"

#include <array>

namespace quillbeck::proxy {

// Compares exactly, so the name must already be in lower case: "Connection" would not match.
bool is_hop_by_hop(std::string_view n) noexcept {
  static constexpr std::array<std::string_view, 8> kNames{
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding",  "upgrade"};
  for (auto k : kNames) {
    if (n == k) return true;
  }
  return false;
}

bool is_visible_ascii(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

http::bhttp::fields upstream_headers(const http::bhttp::fields& agent) {
  http::bhttp::fields out;
  for (const auto& f : agent) {
    if (f.name() == http::bhttp::field::accept_encoding) continue;
    if (!is_visible_ascii(f.value())) continue;
    // insert adds a field where set would replace, so repeated fields survive.
    out.insert(f.name_string(), f.value());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> cacheable_headers(
    const http::bhttp::fields& upstream) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : upstream) {
    std::string name = lower(f.name_string());
    // Hop-by-hop fields concern one connection and cookies one client, so neither may be replayed
    // with a cached answer.
    if (is_hop_by_hop(name) || name == "set-cookie" || !is_visible_ascii(f.value())) continue;
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  return out;
}

}  // namespace quillbeck::proxy
