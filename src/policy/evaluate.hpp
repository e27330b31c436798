#pragma once
// The evaluation of one spend request against the caps, and the spend windows it rests on.
//
// evaluate() walks the caps in order, reads the window of every cap that matches the request,
// and returns Allow (with the caps to alert on and those the request brings to 80 % of their
// limit), RequireApproval, or Block at the first block cap the request would take past its
// limit. Unless it blocks, it books the request's estimate in the window of every matching cap.
//
// Pure functions over state the caller owns: only the policy actor calls evaluate, from its one
// task, so evaluations never interleave.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/decision.hpp"
#include "core/ids.hpp"
#include "core/scope.hpp"
#include "core/tag_map.hpp"
#include "core/time.hpp"
#include "policy/counter.hpp"
#include "policy/types.hpp"

namespace quillbeck::policy {

struct SpendRequest {
  std::optional<std::int64_t> team_id;
  core::AgentId agent_id;
  std::string provider;
  std::string model;
  std::optional<std::string> app;
  std::optional<std::string> key_id;
  core::TagMap tags;
  std::int64_t estimated_cents = 0;

  // The request side of scope matching: copies of the fields, or moved out of an expiring
  // request.
  core::ScopeAxes axes() const&;
  core::ScopeAxes axes() &&;
};

using Counters = std::unordered_map<core::CapId, SpendWindowCounter>;

// A cap without a team applies to every request; one with a team only to requests of that team.
bool cap_matches_team(const Cap& cap, std::optional<std::int64_t> team) noexcept;

// The answer while the global kill switch is on: Block "kill_switch", projected = the estimate,
// limit 0, nothing booked.
core::PolicyDecision kill_switch_block(std::int64_t estimated_cents);

// Where evaluate() reads time: the wall clock for calendar windows, the monotonic clock for
// booking and pruning.
//
// `shared` is set when one reading serves several evaluations in a row (the actor judges a burst
// of queued requests at one instant). Bookings found at `mono` were then made by earlier
// evaluations, which a clock read per evaluation would have placed strictly before now, so a
// window of length zero leaves them out; every other window holds them either way.
struct EvalClock {
  core::UtcTime utc;
  MonoTime mono;
  bool shared = false;
  static EvalClock now();
};

core::PolicyDecision evaluate(const SpendRequest& request, const std::vector<Cap>& caps,
                              Counters& counters, EvalClock clock = EvalClock::now());

// The same on axes already built. `counter_cache`, when given, holds one slot per cap (parallel
// to `caps`) caching the counter of that cap's id, so that repeated evaluations skip the map
// lookup; counters are never removed from the map, so cached pointers stay valid.
core::PolicyDecision evaluate_axes(const core::ScopeAxes& axes, std::optional<std::int64_t> team,
                                   std::int64_t estimated_cents, const std::vector<Cap>& caps,
                                   Counters& counters, EvalClock clock,
                                   std::vector<SpendWindowCounter*>* counter_cache = nullptr);

// The same once the caps that match the request are known: `matched` holds their indices into
// `caps`, in list order.
core::PolicyDecision evaluate_matched(std::span<const std::size_t> matched,
                                      std::int64_t estimated_cents, const std::vector<Cap>& caps,
                                      Counters& counters, EvalClock clock,
                                      std::vector<SpendWindowCounter*>* counter_cache = nullptr);

}  // namespace quillbeck::policy
