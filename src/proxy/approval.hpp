#pragma once
// The approval branch of the spend gate: a request the policy engine says needs approval is paid
// from a pre-approval grant the agent holds, or else held open while an operator grants or
// denies it in the panel (at most the state's `approval_hold`).
//
// A hold is a coroutine waiting on a timer and the store, never a blocked thread; `stop` (the
// server stopping) ends it like a time-out. The agent leaving, its kill switch and the global
// kill switch end it at once: its approval is withdrawn, nothing is forwarded and no grant is
// drawn. The grant a hold becomes is reserved for the held request. Any number of requests may
// be held at once.
#include <cstdint>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/ids.hpp"
#include "http/common.hpp"
#include "http/response.hpp"
#include "proxy/forward_context.hpp"
#include "proxy/intake.hpp"
#include "proxy/state.hpp"

namespace quillbeck::proxy {

// The answer to send (402 denied or global kill switch, 499 kill switch or agent gone, 504 timed
// out, 500 store failure), or the decision label and outcome with which the request goes on to
// forwarding.
using ApprovalResult = std::variant<http::Response, OutcomeOverride>;

// What ends a hold besides a decision and its wait time.
struct HoldSignals {
  core::CancellationToken stop;         // the server stops: ends like a time-out
  core::CancellationToken client_gone;  // the agent closed its connection
  core::CancellationToken kill_switch;  // the agent's kill switch
  core::CancellationToken global_kill;  // the engine's global kill switch
};

// `caps` are the caps that require approval, in the engine's order (never empty).
http::Task<ApprovalResult> approval_branch(const ProxyState& state, const Intake& in,
                                           const std::vector<core::CapId>& caps,
                                           std::int64_t projected_cents,
                                           const core::RequestId& request_id,
                                           HoldSignals signals = {});

}  // namespace quillbeck::proxy
