#pragma once
// The approval branch of the spend gate: a request the policy engine says needs approval is paid
// from a pre-approval grant the agent holds, or else held open while an operator grants or
// denies it in the panel (at most the state's `approval_hold`).
//
// A hold is a coroutine waiting on a timer and the store, never a blocked thread; `stop` (the
// server stopping) ends it like a time-out. Any number of requests may be held at once.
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

// The answer to send (402 denied, 504 timed out, 500 store failure), or the decision label and
// outcome with which the request goes on to forwarding.
using ApprovalResult = std::variant<http::Response, OutcomeOverride>;

// `caps` are the caps that require approval, in the engine's order (never empty).
http::Task<ApprovalResult> approval_branch(const ProxyState& state, const Intake& in,
                                           const std::vector<core::CapId>& caps,
                                           std::int64_t projected_cents,
                                           const core::RequestId& request_id,
                                           core::CancellationToken stop = {});

}  // namespace quillbeck::proxy
