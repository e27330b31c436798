#include "gateway/router.hpp"

#include <algorithm>
#include <limits>

namespace quillbeck::gateway {

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  // First piece: a prefix.
  std::string_view first = pattern.substr(0, star);
  if (!text.starts_with(first)) return false;
  std::size_t pos = first.size();
  std::string_view rest = pattern.substr(star + 1);
  // Middle pieces: leftmost occurrence each; the last piece (after the last star) a suffix of
  // what is left.
  for (;;) {
    std::size_t next = rest.find('*');
    if (next == std::string_view::npos) {
      if (rest.empty()) return true;
      return text.size() - pos >= rest.size() && text.substr(pos).ends_with(rest);
    }
    std::string_view piece = rest.substr(0, next);
    if (!piece.empty()) {
      std::size_t at = text.find(piece, pos);
      if (at == std::string_view::npos) return false;
      pos = at + piece.size();
    }
    rest = rest.substr(next + 1);
  }
}

bool matcher_matches(const Match& m, std::string_view pool_wire, std::string_view wire,
                     std::string_view model, const std::optional<std::string_view>& agent,
                     const TagMap& tags) {
  if (pool_wire != wire) return false;
  if (m.model && !glob_match(*m.model, model)) return false;
  if (m.agent && (!agent || !glob_match(*m.agent, *agent))) return false;
  for (const auto& [name, value] : m.tag) {
    auto it = tags.find(name);
    if (it == tags.end() || it->second != value) return false;
  }
  return true;
}

const Pool* resolve_pool(const GatewayConfig& config, std::string_view wire, std::string_view model,
                         const std::optional<std::string_view>& agent, const TagMap& tags) {
  if (config.pool.empty()) return nullptr;
  for (const auto& rule : config.rule) {
    const Pool* p = config.find_pool(rule.pool);
    if (p == nullptr) continue;
    if (matcher_matches(rule.match, p->wire, wire, model, agent, tags)) return p;
  }
  return nullptr;
}

RoutingTable::RoutingTable(GatewayConfig config) : config_(std::move(config)) {
  rule_pool_.reserve(config_.rule.size());
  for (const auto& rule : config_.rule) {
    const Pool* p = config_.find_pool(rule.pool);
    rule_pool_.push_back(p == nullptr ? std::string_view::npos
                                      : static_cast<std::size_t>(p - config_.pool.data()));
  }
}

const Pool* RoutingTable::resolve(std::string_view wire, std::string_view model,
                                  const std::optional<std::string_view>& agent,
                                  const TagMap& tags) const {
  if (config_.pool.empty()) return nullptr;
  for (std::size_t i = 0; i < config_.rule.size(); ++i) {
    if (rule_pool_[i] == std::string_view::npos) continue;
    const Pool& p = config_.pool[rule_pool_[i]];
    // The wire decides most rules; its length is compared before its bytes.
    if (p.wire.size() != wire.size()) continue;
    if (matcher_matches(config_.rule[i].match, p.wire, wire, model, agent, tags)) return &p;
  }
  return nullptr;
}

std::optional<std::size_t> Swrr::pick(std::span<const std::size_t> candidates,
                                      std::span<const std::uint32_t> weights) {
  if (candidates.empty()) return std::nullopt;
  std::int64_t total = 0;
  for (std::size_t c : candidates) total += weights[c];
  std::optional<std::size_t> best;
  std::int64_t best_value = std::numeric_limits<std::int64_t>::min();
  for (std::size_t c : candidates) {
    current_[c] += weights[c];
    if (!best || current_[c] > best_value) {
      best = c;
      best_value = current_[c];
    }
  }
  current_[*best] -= total;
  return best;
}

std::vector<std::size_t> failover_order(std::size_t chosen, std::span<const std::size_t> candidates,
                                        std::span<const std::uint32_t> weights) {
  std::vector<std::size_t> out;
  out.reserve(candidates.size());
  out.push_back(chosen);
  for (std::size_t c : candidates) {
    if (c != chosen) out.push_back(c);
  }
  std::stable_sort(out.begin() + 1, out.end(),
                   [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  return out;
}

}  // namespace quillbeck::gateway
