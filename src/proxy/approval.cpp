/*
 * Settles a request whose caps call for approval, returning either an outcome override that lets
 * it proceed or a finished response that ends it. approval_branch first tries to draw on an
 * existing grant; failing that, it raises an alert and waits in a hold. A decision, a timeout or a
 * cancellation signal ends the wait, and the helpers turn an early end into a reason, an audit row
 * and an answer. The grants and holds themselves live in the store, reached through the policy
 * calls.
 */
#include "proxy/approval.hpp"

#include <nlohmann/json.hpp>

#include "core/decision.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "policy/approvals.hpp"
#include "policy/evaluate.hpp"
#include "proxy/alert_emit.hpp"
#include "proxy/answers.hpp"
#include "proxy/gate.hpp"

namespace quillbeck::proxy {
namespace {

auto approval_log() { return core::logger(kProxyLogTarget); }

// A grant made from the hold covers later requests of this agent, provider and model, whatever
// their tags.
std::string hold_scope(const Intake& in) {
  core::ScopePredicate p;
  p.agent_id = std::string(in.agent.as_str());
  p.provider = std::string(in.provider);
  p.model_glob = in.preview.model;
  try {
    return core::scope_to_json_text(p);
  } catch (const std::exception&) {
    return "{}";
  }
}

// Why a hold ended before its decision, most binding first.
enum class HoldEnd { kNone, kKillSwitch, kGlobalKill, kClientGone };

// The order of the checks is the priority: if the agent's kill switch fired and its connection
// also closed, the result is kKillSwitch, and the row and answer follow that. The tokens are read
// at the time of the call.
HoldEnd hold_end(const HoldSignals& sig) {
  if (sig.kill_switch.is_cancelled()) return HoldEnd::kKillSwitch;
  if (sig.global_kill.is_cancelled()) return HoldEnd::kGlobalKill;
  if (sig.client_gone.is_cancelled()) return HoldEnd::kClientGone;
  return HoldEnd::kNone;
}

std::string_view withdraw_reason(HoldEnd end) {
  // The last two values leave the switch for the shared text after it, so the function returns a
  // reason for each enumerator.
  switch (end) {
    case HoldEnd::kKillSwitch:
      return "kill switch fired for the agent";
    case HoldEnd::kGlobalKill:
      return "global kill switch on";
    case HoldEnd::kClientGone:
    case HoldEnd::kNone:
      break;
  }
  return "the agent closed its connection";
}

// The answer of a hold ended by a kill switch or by the agent leaving, with its row.
http::Response ended_hold_answer(const ProxyState& st, const Intake& in, HoldEnd end,
                                 const core::CapId& first, std::int64_t projected_cents) {
  switch (end) {
    case HoldEnd::kKillSwitch:
      // This row names no cap, because the kill switch and not a cap ended the request; the
      // client-cancelled row below names the first one.
      send_row(st.forward.audit, refusal_row(in, core::decision_text::kKillSwitched,
                                             core::Outcome::kKillSwitched, {}, projected_cents));
      return kill_switch_499();
    case HoldEnd::kGlobalKill:
      // A global kill is answered as a policy block through answer_blocked, not with a 499 like
      // the other two ends.
      return answer_blocked(st, in, *policy::kill_switch_block(projected_cents).block(),
                            projected_cents);
    case HoldEnd::kClientGone:
    case HoldEnd::kNone:
      break;
  }
  send_row(st.forward.audit,
           refusal_row(in, core::decision_text::kClientCancelled, core::Outcome::kClientCancelled,
                       {first}, projected_cents));
  return client_closed_499();
}

}  // namespace

// `st`, `in` and `caps` are references that are read again after suspension, so the caller must
// keep them alive until the task completes. `caps` must not be empty, since its first element is
// taken after the hold.
http::Task<ApprovalResult> approval_branch(const ProxyState& st, const Intake& in,
                                           const std::vector<core::CapId>& caps,
                                           std::int64_t projected_cents,
                                           const core::RequestId& request_id, HoldSignals sig) {
  // This has to come before the context is built, which dereferences the store pointer.
  if (!st.db) co_return approval_flow_500("no approval store");
  const policy::ApprovalContext ctx{*st.db, st.forward.panel_events, st.clock, st.approval_poll};

  // 1. Draw from a pre-approval grant.
  core::ScopeAxes axes{in.agent,     std::string(in.provider), in.preview.model,
                       std::nullopt, std::nullopt,             in.tags};
  // An owned copy of the id goes into the call; `request_id` itself is needed again for the inline
  // draw.
  std::string draw_request_id(request_id.as_str());
  auto drawn = co_await policy::try_consume(ctx, axes, projected_cents, std::move(draw_request_id),
                                            policy::ConsumptionSource::kProxy);
  // There are three results: an error, success without a grant, and a grant. The first two both go
  // on to the hold, so a failed lookup does not refuse the request by itself.
  if (!drawn) {
    approval_log()->warn("try_consume failed; falling back to inline hold: {}", drawn.error().message);
  } else if (*drawn) {
    approval_log()->info("consumed pre-approval grant approval_id={} remaining_cents={}",
                (*drawn)->approval_id, (*drawn)->remaining_cents);
    // Returning here means that a request covered by a grant raises no alert and never waits.
    co_return OutcomeOverride{std::string(core::decision_text::kApprovalConsumed),
                              core::Outcome::kApprovalGranted};
  }

  // 2. Alert; 3. hold.
  fire_alert(st.alerts, alerts::AlertKind::kApprovalRequested, alerts::Severity::kWarning,
             in.agent.as_str(), "approval requested for caps " + caps_list_text(caps),
             nlohmann::json{{"approval_caps", caps_json(caps)}, {"provider", in.provider}});
  policy::HoldRequest hold;
  hold.agent_id = std::string(in.agent.as_str());
  // Provider and model are joined by a slash, so provider "p" and model "m" give "p/m".
  hold.requested_action = std::string(in.provider) + "/" + in.preview.model;
  hold.estimated_cost_cents = projected_cents;
  hold.scope_predicate_json = hold_scope(in);
  hold.ttl = st.approval_hold;
  // 300 seconds is five minutes, set apart from `ttl`, which comes from the proxy's configured
  // hold time.
  hold.valid_for_seconds = 300;
  // The grant is kept for this request, which draws it by approval id further down.
  hold.reserve_grant = true;
  // Any of the three ends the hold at once.
  core::CancellationToken ended;
  // Each callback cancels its own copy of `ended`; this works because copies of a token share one
  // state, the same one the wait below observes.
  auto on_gone = sig.client_gone.on_cancel([ended] { ended.cancel(); });
  auto on_kill = sig.kill_switch.on_cancel([ended] { ended.cancel(); });
  auto on_global = sig.global_kill.on_cancel([ended] { ended.cancel(); });
  // `sig.stop` is passed on its own and not merged into `ended`, so hold_end does not report it.
  auto held = co_await policy::create_and_wait(ctx, std::move(hold), sig.stop, ended);

  // 4. Act on the result.
  if (!held) co_return approval_flow_500(held.error().message);
  // One cap stands for the whole list in the audit rows, the 402 body and the appeal link; the
  // alert above lists them all.
  const core::CapId& first = caps.front();
  // Read once, so that the withdrawal reason, the audit row and the answer agree even if another
  // signal fires during the withdrawal.
  const HoldEnd end = hold_end(sig);
  // A signal overrides a grant: if approval arrives just as the kill switch fires, the request is
  // still refused. A denial or a timeout is not overridden and goes on to the switch below.
  if (held->outcome == policy::HoldOutcome::kCancelled ||
      (held->outcome == policy::HoldOutcome::kGranted && end != HoldEnd::kNone)) {
    // Nothing is forwarded and nothing drawn. A grant made at that very moment stays with the
    // agent as an ordinary one once the reservation ends.
    if (held->outcome == policy::HoldOutcome::kCancelled) {
      // Only a cancelled hold is withdrawn, since a granted one already has its decision. A failed
      // withdrawal is logged and does not change the answer.
      auto withdrawn =
          co_await policy::withdraw_hold(ctx, held->approval_id, std::string(withdraw_reason(end)));
      if (!withdrawn) {
        approval_log()->warn("approval withdrawal failed: {} approval_id={}", withdrawn.error().message,
                    held->approval_id);
      }
    }
    co_return ended_hold_answer(st, in, end, first, projected_cents);
  }
  switch (held->outcome) {
    case policy::HoldOutcome::kCancelled:  // handled above
    case policy::HoldOutcome::kGranted: {
      // The draw is awaited before the override is returned. If it fails, a warning is logged and
      // the request still proceeds, as the decision was a grant.
      auto drew = co_await policy::consume_inline_grant(ctx, held->approval_id,
                                                        request_id.as_str());
      if (!drew) {
        approval_log()->warn("inline self-consume failed: {} approval_id={}", drew.error().message,
                    held->approval_id);
      }
      co_return OutcomeOverride{std::string(core::decision_text::kApprovalGranted),
                                core::Outcome::kApprovalGranted};
    }
    case policy::HoldOutcome::kDenied:
      send_row(st.forward.audit, refusal_row(in, core::decision_text::kApprovalDenied,
                                             core::Outcome::kApprovalDenied, {first},
                                             projected_cents));
      // The limit of 0 marks a denial: a projected cost of 5 gives "projected 5c > limit 0c", with
      // a link to the first cap in the panel.
      co_return blocked_402(first, projected_cents, 0, appeal_url(st.panel_base, first));
    case policy::HoldOutcome::kTimeout:
      break;
  }
  // Only a timeout reaches this point, as the other outcomes have returned. It gets its own row
  // and a 504, which lets the agent tell an unanswered hold from a denied one.
  send_row(st.forward.audit,
           refusal_row(in, core::decision_text::kApprovalTimeout, core::Outcome::kApprovalTimeout,
                       {first}, projected_cents));
  co_return approval_timeout_504();
}

}  // namespace quillbeck::proxy
