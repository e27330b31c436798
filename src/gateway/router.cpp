/*
 * Finds the pool for a request and orders its members, with the pool search in two forms that have
 * to agree. glob_match, matcher_matches and resolve_pool read the configuration as it stands;
 * RoutingTable turns pool names, wires and tag names into indices and globs into pieces once, then
 * answers from those. Both walk the rules in order and return the first whose pool has the
 * request's wire and whose model, agent and tag conditions hold. Swrr picks the first member by
 * weight, and failover_order puts the remaining candidates behind it. A change to matching in one
 * form needs the same change in the other.
 */
#include "gateway/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <limits>

namespace quillbeck::gateway {
namespace {

// True when every wanted tag is present with that value.
bool has_tags(const std::map<std::string, std::string>& wanted, const TagMap& tags) {
  // No wanted tags means no condition, so the result is true; tags of the request that no one
  // asked for are ignored.
  for (const auto& [name, value] : wanted) {
    auto it = tags.find(name);
    if (it == tags.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace

// Works without backtracking: taking the leftmost occurrence of a piece leaves the most text for
// the pieces after it, so if that choice fails, a later occurrence would fail too.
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
      // The pattern ended in a star, which takes whatever text is left.
      if (rest.empty()) return true;
      // The suffix must fit into the text not yet used up: ab*ba on "aba" has one byte left after
      // the prefix, too few for "ba".
      return text.size() - pos >= rest.size() && text.substr(pos).ends_with(rest);
    }
    std::string_view piece = rest.substr(0, next);
    // Adjacent stars leave an empty piece between them, which asks for nothing, so a**b behaves as
    // a*b.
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
  // A rule with an agent glob needs a request that names an agent: even `*` refuses an absent one,
  // but accepts an empty one.
  if (m.agent && (!agent || !glob_match(*m.agent, *agent))) return false;
  return has_tags(m.tag, tags);
}

const Pool* resolve_pool(const GatewayConfig& config, std::string_view wire, std::string_view model,
                         const std::optional<std::string_view>& agent, const TagMap& tags) {
  if (config.pool.empty()) return nullptr;
  for (const auto& rule : config.rule) {
    const Pool* p = config.find_pool(rule.pool);
    // A rule that names an unknown pool is passed over and does not end the search.
    if (p == nullptr) continue;
    if (matcher_matches(rule.match, p->wire, wire, model, agent, tags)) return p;
  }
  return nullptr;
}

CompiledGlob::CompiledGlob(std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  // Without a star, npos loses to 8 and substr stops at the pattern's end, so lead is the literal
  // start in both cases, at most eight bytes.
  const std::string_view lead = pattern.substr(0, std::min<std::size_t>(star, 8));
  head_ = head_of(lead);
  // Shifting a 64-bit value by 64 is undefined, hence the separate full mask. For "ab*" the mask
  // is 0xFFFF; for a pattern that starts with a star it is 0, which lets every head through.
  head_mask_ = lead.size() == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * lead.size())) - 1;
  // Stars may stand for nothing, so only the other bytes count: "a*bc" needs at least 3.
  min_size_ = static_cast<std::size_t>(
      std::count_if(pattern.begin(), pattern.end(), [](char c) { return c != '*'; }));
  if (star == std::string_view::npos) {
    prefix_ = pattern;
    return;
  }
  has_star_ = true;
  prefix_ = pattern.substr(0, star);
  std::string_view rest = pattern.substr(star + 1);
  for (std::size_t next = rest.find('*'); next != std::string_view::npos; next = rest.find('*')) {
    if (next > 0) middles_.emplace_back(rest.substr(0, next));
    rest = rest.substr(next + 1);
  }
  // Empty when the pattern ends in a star; each text then passes the suffix test.
  suffix_ = rest;
}

bool CompiledGlob::matches_rest(std::string_view text) const {
  if (!has_star_) return text == prefix_;
  // The prefix is compared in full because the inline head check covers eight bytes of it at most.
  if (!text.starts_with(prefix_)) return false;
  std::size_t pos = prefix_.size();
  for (const std::string& piece : middles_) {
    const std::size_t at = text.find(piece, pos);
    if (at == std::string_view::npos) return false;
    pos = at + piece.size();
  }
  // ends_with looks at the whole text, so the length test is what keeps the suffix from
  // overlapping bytes already matched: a*a on "a" has pos 1 and 0 bytes left, and is refused.
  return text.size() - pos >= suffix_.size() && text.ends_with(suffix_);
}

RoutingTable::RoutingTable(GatewayConfig config) : config_(std::move(config)) {
  rules_.reserve(config_.rule.size());
  for (const Rule& rule : config_.rule) {
    const Pool* p = config_.find_pool(rule.pool);
    // Dropping the rule here matches the skip in resolve_pool; the kept rules stay in their order,
    // on which first-match depends.
    if (p == nullptr) continue;
    CompiledRule c;
    c.pool = static_cast<std::size_t>(p - config_.pool.data());
    auto w = std::find(wires_.begin(), wires_.end(), p->wire);
    // For a new wire this is the current size, the slot the next line fills. It is computed before
    // push_back, which may invalidate the iterator.
    c.wire = static_cast<std::size_t>(w - wires_.begin());
    if (w == wires_.end()) wires_.push_back(p->wire);
    if (rule.match.model) c.model.emplace(*rule.match.model);
    if (rule.match.agent) c.agent.emplace(*rule.match.agent);
    c.tags_begin = tags_.size();
    for (const auto& [name, value] : rule.match.tag) {
      auto n = std::find(tag_names_.begin(), tag_names_.end(), name);
      // Inserting may move the names, so the returned iterator replaces the old one before the
      // index is taken.
      if (n == tag_names_.end()) n = tag_names_.insert(n, name);
      tags_.push_back({static_cast<std::size_t>(n - tag_names_.begin()), value});
    }
    c.tags_end = tags_.size();
    rules_.push_back(std::move(c));
  }
}

const Pool* RoutingTable::resolve(std::string_view wire, std::string_view model,
                                  const std::optional<std::string_view>& agent,
                                  const TagMap& tags) const {
  // Only rules whose pool speaks the request's wire can apply.
  const auto w = std::find(wires_.begin(), wires_.end(), wire);
  // No kept rule has a pool of this wire.
  if (w == wires_.end()) return nullptr;
  const auto wire_id = static_cast<std::size_t>(w - wires_.begin());
  // The request's value of each tag name, looked up in its map once, when a rule first asks.
  static const std::string kUnread;
  // A slot has three states: the address of kUnread for not looked up, null for a tag the request
  // lacks, else its value. Addresses are compared, so a tag with an empty value is not taken for
  // an unread one.
  boost::container::small_vector<const std::string*, 8> values(tag_names_.size(), &kUnread);
  auto value_of = [&](std::size_t name) {
    const std::string*& v = values[name];
    if (v == &kUnread) {
      const auto it = tags.find(tag_names_[name]);
      v = it == tags.end() ? nullptr : &it->second;
    }
    return v;
  };
  const std::uint64_t model_head = CompiledGlob::head_of(model);
  const std::uint64_t agent_head = agent ? CompiledGlob::head_of(*agent) : 0;
  for (const CompiledRule& r : rules_) {
    if (r.wire != wire_id) continue;
    if (r.model && !r.model->matches(model, model_head)) continue;
    if (r.agent && (!agent || !r.agent->matches(*agent, agent_head))) continue;
    // Stays true for a rule without wanted tags.
    bool all = true;
    for (std::size_t t = r.tags_begin; all && t < r.tags_end; ++t) {
      const std::string* v = value_of(tags_[t].name);
      all = v != nullptr && *v == tags_[t].value;
    }
    if (all) return &config_.pool[r.pool];
  }
  return nullptr;
}

// Each candidate gains its weight and the winner pays the total, so the candidates' sum is
// unchanged and the turns spread out. With weights 5, 1, 1 from zero: 5, 1, 1 picks member 0 and
// leaves -2, 1, 1; then 3, 2, 2 picks 0 again and leaves -4, 2, 2; then 1, 3, 3 picks 1. Each
// candidate must be a valid index into both the weights and the counters.
std::optional<std::size_t> Swrr::pick(std::span<const std::size_t> candidates,
                                      std::span<const std::uint32_t> weights) {
  if (candidates.empty()) return std::nullopt;
  std::int64_t total = 0;
  for (std::size_t c : candidates) total += weights[c];
  std::optional<std::size_t> best;
  std::int64_t best_value = std::numeric_limits<std::int64_t>::min();
  for (std::size_t c : candidates) {
    current_[c] += weights[c];
    // Strictly greater, so a tie goes to the earlier candidate.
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
  // One extra place, because the chosen index is written even if it is not among the candidates.
  out.reserve(candidates.size() + 1);
  failover_order_into(chosen, candidates, weights, out);
  return out;
}

}  // namespace quillbeck::gateway
