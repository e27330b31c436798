#pragma once
// The spend gate: the middle stretch of every provider route, between the intake and
// forwarding. In a fixed order it routes the request through the gateway (answering cache hits
// and pools without a member), estimates and prices it, applies the rate limits, asks the policy
// engine (failing open or closed as configured when the engine cannot be reached) and acts on
// the answer: a block is refused and alerted, an approval requirement goes to the approval
// branch, an allowed request raises its cap alerts and is checked for a cost outlier.
//
// Every refusal is decided before any upstream call and recorded as one audit row. Alerts and
// anomaly rows are fire-and-forget; the gate holds no lock across an await.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "config/pricing.hpp"
#include "core/cancel.hpp"
#include "core/decision.hpp"
#include "core/ids.hpp"
#include "gateway/upstream.hpp"
#include "http/common.hpp"
#include "http/response.hpp"
#include "proxy/forward_context.hpp"
#include "proxy/intake.hpp"
#include "proxy/state.hpp"

namespace quillbeck::proxy {

// What the gate hands to forwarding for a request it lets through.
struct GatePass {
  std::optional<std::vector<gateway::Target>> targets;  // absent: the provider's own base
  std::shared_ptr<const config::PricingTable> prices;
  std::int64_t input_tokens = 0;
  std::int64_t projected_cents = 0;
  std::optional<core::RequestId> request_id;  // made once the policy has answered
  core::PolicyDecision decision;
  std::optional<OutcomeOverride> outcome_override;
  bool cost_outlier = false;
};

using GateResult = std::variant<http::Response, GatePass>;

// Runs the gate for the request the intake read. `headers` are the agent's (the cache key uses
// their credentials); `stop` ends an approval hold early (the server is stopping);
// `client_gone` (the agent left) ends a hold and stops a request that is still in the gate once
// the policy has answered, with a `client_cancelled` row.
http::Task<GateResult> run_gate(const ProxyState& state, const Intake& in,
                                const http::bhttp::fields& headers, std::string_view body,
                                core::CancellationToken stop = {},
                                core::CancellationToken client_gone = {});

// The refusal of a blocked request: its row, its cap_blocked alert and the 402.
http::Response answer_blocked(const ProxyState& state, const Intake& in,
                              const core::PolicyDecision::Block& block, std::int64_t projected);

// 200 when the cached status is outside 100..999; headers in stored order, each only when its
// name is a token and its value holds no control byte but tab (a later one replacing an earlier
// one of the same name); the cached body.
http::Response response_from_cache(const gateway::CachedResponse& cached);

}  // namespace quillbeck::proxy
