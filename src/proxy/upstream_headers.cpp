/*
 * Filters header fields in both directions of forwarding. One shared test decides which agent
 * fields travel, whether they are copied or pruned in place; upstream fields are lower-cased
 * first, then checked by name and value.
 */
#include "proxy/upstream_headers.hpp"

#include "core/text.hpp"

namespace quillbeck::proxy {

bool is_hop_by_hop(http::bhttp::field name) noexcept {
  using http::bhttp::field;
  switch (name) {
    case field::connection:
    case field::keep_alive:
    case field::proxy_authenticate:
    case field::proxy_authorization:
    case field::te:
    case field::trailer:
    case field::transfer_encoding:
    case field::upgrade:
      return true;
    default:
      return false;
  }
}

bool is_hop_by_hop(std::string_view lower_name) noexcept {
  // A name the library does not know maps to the unknown field, which falls to the default case
  // and gives false.
  return is_hop_by_hop(http::bhttp::string_to_field(lower_name));
}

namespace {

bool travels(const http::bhttp::fields::value_type& f) {
  return f.name() != http::bhttp::field::accept_encoding && core::is_visible_ascii(f.value());
}

}  // namespace

http::bhttp::fields upstream_headers(const http::bhttp::fields& agent) {
  http::bhttp::fields out;
  for (const auto& f : agent) {
    // Passing name_string too keeps the spelling of names without an enum value, and insert keeps
    // repeated fields.
    if (travels(f)) out.insert(f.name(), f.name_string(), f.value());
  }
  return out;
}

void keep_upstream_headers(http::bhttp::fields& agent) {
  for (auto it = agent.begin(); it != agent.end();) {
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = travels(*it) ? std::next(it) : agent.erase(it);
  }
}

std::vector<std::pair<std::string, std::string>> cacheable_headers(
    const http::bhttp::fields& upstream) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : upstream) {
    std::string name = core::ascii_lower(f.name_string());
    if (is_hop_by_hop(name) || name == "set-cookie" || !core::is_visible_ascii(f.value())) continue;
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  return out;
}

}  // namespace quillbeck::proxy
