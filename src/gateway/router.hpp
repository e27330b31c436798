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
  bool matches(std::string_view text) const;

 private:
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
  struct CompiledRule {
    std::size_t pool = 0;  // index into config_.pool
    std::size_t wire = 0;  // index into wires_ of the pool's wire
    std::optional<CompiledGlob> model;
    std::optional<CompiledGlob> agent;
  };
  GatewayConfig config_;
  std::vector<CompiledRule> rules_;      // rules that name a pool, in rule order
  std::vector<std::size_t> rule_index_;  // each compiled rule's position in config_.rule
  std::vector<std::string> wires_;       // the pools' distinct wires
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

}  // namespace quillbeck::gateway
