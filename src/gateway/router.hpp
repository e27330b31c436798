#pragma once
// Choosing the pool for a request and the order of its members: anchored `*` globs, rule
// matching (first rule wins), smooth weighted round robin and the weight-ordered failover list.
//
// Everything here is a pure function over an immutable configuration except Swrr, whose counters
// belong to one pool's runtime and are only touched under the gateway's runtime lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.hpp"

namespace quillbeck::gateway {

using TagMap = std::map<std::string, std::string>;

// True when `text` matches `pattern`, where `*` stands for any run of bytes (also none) and every
// other byte stands for itself; anchored at both ends.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the rule applies to a request of that wire, model, agent and tags sent to a pool of
// `pool_wire`.
bool matcher_matches(const Match& m, std::string_view pool_wire, std::string_view wire,
                     std::string_view model, const std::optional<std::string_view>& agent,
                     const TagMap& tags);

// The pool the first matching rule names, or nothing (the request goes to its provider).
const Pool* resolve_pool(const GatewayConfig& config, std::string_view wire, std::string_view model,
                         const std::optional<std::string_view>& agent, const TagMap& tags);

// A glob split at its stars once, so that matching scans no pattern. matches(t) equals
// glob_match(pattern, t).
class CompiledGlob {
 public:
  explicit CompiledGlob(std::string_view pattern);
  bool matches(std::string_view text) const { return matches(text, head_of(text)); }
  // The same with head_of(text) computed by the caller, once for many globs.
  bool matches(std::string_view text, std::uint64_t text_head) const {
    // Most patterns are refused by their first bytes or the text's length: checked inline.
    if (text.size() < min_size_ || (text_head & head_mask_) != head_) return false;
    return matches_rest(text);
  }

  // The first eight bytes of text, zero-padded, byte i in bits 8i to 8i + 7.
  static std::uint64_t head_of(std::string_view text) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && i < text.size(); ++i) {
      v |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    return v;
  }

 private:
  bool matches_rest(std::string_view text) const;

  std::size_t min_size_ = 0;      // bytes any match has at least
  std::uint64_t head_ = 0;        // up to eight leading bytes every match starts with
  std::uint64_t head_mask_ = 0;   // which bytes of head_ count
  bool has_star_ = false;
  std::string prefix_;                // the whole pattern when it has no star
  std::vector<std::string> middles_;  // the pieces between stars, non-empty ones only
  std::string suffix_;
};

// A configuration with each rule's pool looked up and its globs compiled once, so that resolving
// a request compares no pool names and scans no patterns. resolve() gives what resolve_pool
// gives on the same configuration. Immutable.
class RoutingTable {
 public:
  explicit RoutingTable(GatewayConfig config);
  const GatewayConfig& config() const { return config_; }
  const Pool* resolve(std::string_view wire, std::string_view model,
                      const std::optional<std::string_view>& agent, const TagMap& tags) const;

 private:
  // A wanted tag: the name as an index into tag_names_, and the value.
  struct CompiledTag {
    std::size_t name = 0;
    std::string value;
  };
  struct CompiledRule {
    std::size_t pool = 0;  // index into config_.pool
    std::size_t wire = 0;  // index into wires_ of the pool's wire
    std::optional<CompiledGlob> model;
    std::optional<CompiledGlob> agent;
    std::size_t tags_begin = 0, tags_end = 0;  // its wanted tags: tags_[begin, end)
  };
  GatewayConfig config_;
  std::vector<CompiledRule> rules_;    // rules that name a pool, in rule order
  std::vector<CompiledTag> tags_;      // the rules' wanted tags, rule after rule
  std::vector<std::string> tag_names_;  // the distinct tag names rules ask for
  std::vector<std::string> wires_;     // the pools' distinct wires
};

// Smooth weighted round-robin counters of one pool, one per member position.
class Swrr {
 public:
  explicit Swrr(std::size_t members = 0) : current_(members, 0) {}
  // Keeps the counters below n, appends zeros, drops the rest.
  void resize(std::size_t n) { current_.resize(n, 0); }
  // Picks among `candidates` (ascending member indices); weights are indexed by member position.
  // Counters of non-candidates stay as they are. Nothing when there is no candidate.
  std::optional<std::size_t> pick(std::span<const std::size_t> candidates,
                                  std::span<const std::uint32_t> weights);
  std::span<const std::int64_t> counters() const { return current_; }

 private:
  std::vector<std::int64_t> current_;
};

// The chosen index, then the other candidates heaviest first (stable for equal weights).
std::vector<std::size_t> failover_order(std::size_t chosen, std::span<const std::size_t> candidates,
                                        std::span<const std::uint32_t> weights);

// The same order written into `out` (any vector-like container, cleared first), so that the
// request path can keep it on the stack. Pools are small: an insertion sort, which is stable.
template <class Out>
void failover_order_into(std::size_t chosen, std::span<const std::size_t> candidates,
                         std::span<const std::uint32_t> weights, Out& out) {
  out.clear();
  out.push_back(chosen);
  for (std::size_t c : candidates) {
    if (c == chosen) continue;
    out.push_back(c);
    for (std::size_t j = out.size() - 1; j > 1 && weights[out[j - 1]] < weights[out[j]]; --j) {
      std::swap(out[j - 1], out[j]);
    }
  }
}

}  // namespace quillbeck::gateway
