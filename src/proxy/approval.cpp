#include "proxy/approval.hpp"

#include <nlohmann/json.hpp>

#include "core/decision.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "policy/approvals.hpp"
#include "proxy/alert_emit.hpp"
#include "proxy/answers.hpp"

namespace quillbeck::proxy {
namespace {

auto log() { return core::logger(kProxyLogTarget); }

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

}  // namespace

http::Task<ApprovalResult> approval_branch(const ProxyState& st, const Intake& in,
                                           const std::vector<core::CapId>& caps,
                                           std::int64_t projected_cents,
                                           const core::RequestId& request_id,
                                           core::CancellationToken stop) {
  if (!st.db) co_return approval_flow_500("no approval store");
  const policy::ApprovalContext ctx{*st.db, st.forward.panel_events, st.clock, st.approval_poll};

  // 1. Draw from a pre-approval grant.
  core::ScopeAxes axes{in.agent,     std::string(in.provider), in.preview.model,
                       std::nullopt, std::nullopt,             in.tags};
  std::string draw_request_id(request_id.as_str());
  auto drawn = co_await policy::try_consume(ctx, axes, projected_cents, std::move(draw_request_id),
                                            policy::ConsumptionSource::kProxy);
  if (!drawn) {
    log()->warn("try_consume failed; falling back to inline hold: {}", drawn.error().message);
  } else if (*drawn) {
    log()->info("consumed pre-approval grant approval_id={} remaining_cents={}",
                (*drawn)->approval_id, (*drawn)->remaining_cents);
    co_return OutcomeOverride{std::string(core::decision_text::kApprovalConsumed),
                              core::Outcome::kApprovalGranted};
  }

  // 2. Alert; 3. hold.
  fire_alert(st.alerts, alerts::AlertKind::kApprovalRequested, alerts::Severity::kWarning,
             in.agent.as_str(), "approval requested for caps " + caps_list_text(caps),
             nlohmann::json{{"approval_caps", caps_json(caps)}, {"provider", in.provider}});
  policy::HoldRequest hold;
  hold.agent_id = std::string(in.agent.as_str());
  hold.requested_action = std::string(in.provider) + "/" + in.preview.model;
  hold.estimated_cost_cents = projected_cents;
  hold.scope_predicate_json = hold_scope(in);
  hold.ttl = st.approval_hold;
  hold.valid_for_seconds = 300;
  auto held = co_await policy::create_and_wait(ctx, std::move(hold), stop);

  // 4. Act on the result.
  if (!held) co_return approval_flow_500(held.error().message);
  const core::CapId& first = caps.front();
  switch (held->outcome) {
    case policy::HoldOutcome::kGranted: {
      auto drew = co_await policy::consume_inline_grant(ctx, held->approval_id,
                                                        request_id.as_str());
      if (!drew) {
        log()->warn("inline self-consume failed: {} approval_id={}", drew.error().message,
                    held->approval_id);
      }
      co_return OutcomeOverride{std::string(core::decision_text::kApprovalGranted),
                                core::Outcome::kApprovalGranted};
    }
    case policy::HoldOutcome::kDenied:
      send_row(st.forward.audit, refusal_row(in, core::decision_text::kApprovalDenied,
                                             core::Outcome::kApprovalDenied, {first},
                                             projected_cents));
      co_return blocked_402(first, projected_cents, 0, appeal_url(st.panel_base, first));
    case policy::HoldOutcome::kTimeout:
      break;
  }
  send_row(st.forward.audit,
           refusal_row(in, core::decision_text::kApprovalTimeout, core::Outcome::kApprovalTimeout,
                       {first}, projected_cents));
  co_return approval_timeout_504();
}

}  // namespace quillbeck::proxy
