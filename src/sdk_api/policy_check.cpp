// POST /v1/policy/check: the caller's cost estimate judged by the key's scope, the rate limiter,
// the policy engine and the anomaly detector; an approval requirement is met only by drawing on
// an existing grant.
#include <chrono>
#include <cmath>
#include <optional>

#include "core/log.hpp"
#include "policy/approvals.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"
#include "sdk_api/peer_capture.hpp"
#include "sdk_api/request_body.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;
using nlohmann::ordered_json;

namespace {

// Tags and token counts may be left out and then stay empty or 0; the other fields are required.
struct PolicyCheckRequest {
  std::string agent_id;
  std::string provider;
  std::string model;
  core::TagMap tags;
  std::int64_t estimated_cost_cents = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t estimated_output_tokens = 0;
};

core::Result<PolicyCheckRequest, core::JsonReadError> read_check_request(const nlohmann::json& v) {
  core::JsonRecordReader r(v, "",
                           {"agent_id", "provider", "model", "tags", "estimated_cost_cents",
                            "estimated_input_tokens", "estimated_output_tokens"});
  PolicyCheckRequest out;
  r.req("agent_id", out.agent_id);
  r.req("provider", out.provider);
  r.req("model", out.model);
  r.opt("tags", out.tags);
  r.req("estimated_cost_cents", out.estimated_cost_cents);
  r.opt("estimated_input_tokens", out.estimated_input_tokens);
  r.opt("estimated_output_tokens", out.estimated_output_tokens);
  // Errors from the calls above come out here, so the record is usable only if this succeeds.
  return r.finish(std::move(out));
}

ordered_json cap_list(const std::vector<core::CapId>& caps) {
  ordered_json out = ordered_json::array();
  for (const auto& c : caps) out.push_back(c.as_str());
  return out;
}

// Serves a cap that blocks as well as two refusals without a cap, a key out of scope and a missing
// policy decision, which pass a reserved id and a limit of 0. The list of approaching caps is left
// out when empty, not sent as an empty array.
ordered_json blocked(std::string_view cap_id, std::int64_t projected, std::int64_t limit,
                     const std::vector<core::CapId>& approaching = {}) {
  ordered_json out = ordered_json::object();
  out["decision"] = "blocked";
  out["cap_id"] = std::string(cap_id);
  out["projected_cents"] = projected;
  out["limit_cents"] = limit;
  if (!approaching.empty()) out["approaching_caps"] = cap_list(approaching);
  return out;
}

struct Advisory {
  double z_score = 0;
  std::int64_t observed_cents = 0;
};

// alert_caps is present even when empty, while approaching_caps, consumed_approval and anomaly
// appear only when there is something to tell. Callers must treat those three as optional.
ordered_json allowed(const core::PolicyDecision& d, const std::optional<policy::Consumption>& used,
                     const std::optional<Advisory>& advisory) {
  ordered_json out = ordered_json::object();
  out["decision"] = "allowed";
  out["alert_caps"] = cap_list(d.alert_caps());
  if (!d.approaching_caps().empty()) out["approaching_caps"] = cap_list(d.approaching_caps());
  if (used) {
    ordered_json c = ordered_json::object();
    c["approval_id"] = used->approval_id;
    c["consumption_id"] = used->consumption_id;
    c["amount_cents"] = used->amount_cents;
    c["remaining_cents"] = used->remaining_cents;
    out["consumed_approval"] = std::move(c);
  }
  if (advisory) {
    ordered_json a = ordered_json::object();
    a["kind"] = "cost_outlier";
    // JSON has no infinity or NaN, so such a score is written as null and the key stays in the
    // answer.
    if (std::isfinite(advisory->z_score)) {
      a["z_score"] = advisory->z_score;
    } else {
      a["z_score"] = nullptr;
    }
    a["observed_cents"] = advisory->observed_cents;
    out["anomaly"] = std::move(a);
  }
  return out;
}

// Step 9: the anomaly check for any decision the engine gave; raises the alert when the agent's
// cooldown allows and returns the advisory whether or not it did.
std::optional<Advisory> check_anomaly(const SdkApiState& state, const core::AgentId& agent,
                                      std::int64_t estimate) {
  if (!state.anomaly) return std::nullopt;
  auto detection = state.anomaly->check_event(agent.as_str(), estimate);
  if (!detection) return std::nullopt;
  // One clock reading serves both the cooldown test and the alert's timestamp.
  const core::UtcTime now = state.clock->now();
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (state.anomaly->should_alert(agent.as_str(), detection->kind, now_ms) && state.alerts) {
    alerts::Alert alert;
    alert.ts = now;
    alert.kind = alerts::AlertKind::kSpendAnomaly;
    alert.severity = detection->severity;
    alert.payload["agent_id"] = agent.as_str();
    alert.payload["kind"] = "event_cost";
    alert.payload["message"] = detection->message;
    alert.payload["observed_cents"] = detection->observed_cents;
    alert.payload["z_score"] = detection->z_score;
    state.alerts->spawn_dispatch(std::move(alert));
  }
  return Advisory{detection->z_score, detection->observed_cents};
}

}  // namespace

Task<http::Response> policy_check(const SdkApiState& state, http::Request& req) {
  auto body = co_await read_record<PolicyCheckRequest>(req, read_check_request);
  if (!body) co_return std::move(body).error();
  auto key = resolve_key(req.headers(), state);
  if (!key) co_return unauthorized();
  auto agent = core::AgentId::parse(body->agent_id);
  if (!agent) co_return text(bhttp::status::bad_request, "invalid agent_id");
  // A negative estimate would be booked into the cap windows and lower the counted spend.
  if (body->estimated_cost_cents < 0) {
    co_return text(bhttp::status::bad_request, "estimated_cost_cents must be >= 0");
  }
  const std::int64_t estimate = body->estimated_cost_cents;

  const core::PeerInfo* peer = peer_capture::peer_of(req);
  // The initialisers go by position and must keep the order of the struct's fields. A legacy key
  // passes no key id, a virtual key passes its own, and the application is none when no peer was
  // captured. The tags are moved out of the body here, so they must not be read from it
  // afterwards.
  policy::SpendRequest spend{key->team_id,
                             *agent,
                             body->provider,
                             body->model,
                             peer ? peer->app : std::nullopt,
                             key->legacy ? std::nullopt : std::optional<std::string>(key->id),
                             std::move(body->tags),
                             estimate};
  // Worked out once for the scope check, the rate limiter and the draw on a grant; the last of
  // these runs after spend has been moved into the engine.
  const core::ScopeAxes axes = spend.axes();

  // Comes first, so a request outside the key's scope reaches neither the limiter nor the engine.
  // The refusal is a 200 with a decision in it: an estimate of 250 gives projected_cents 250 and
  // limit_cents 0.
  if (!key->scope.matches(axes)) {
    co_return json_answer(bhttp::status::ok, blocked("__key_scope_denied__", estimate, 0));
  }

  if (state.rate_limiter) {
    // The steady clock keeps the limiter independent of changes to the wall clock.
    auto limited =
        state.rate_limiter->check(axes, body->estimated_input_tokens, body->estimated_output_tokens,
                                  std::chrono::steady_clock::now());
    // Returning here keeps a limited request away from the policy engine. The cap_id field carries
    // the id of the rate rule in this case.
    if (limited) {
      ordered_json out = ordered_json::object();
      out["decision"] = "rate_limited";
      out["cap_id"] = limited->rule_id;
      out["code"] = "rate_limited";
      out["which"] = std::string(policy::to_string(limited->kind));
      out["retry_after_secs"] = limited->retry_after_secs;
      co_return json_answer(bhttp::status::ok, out);
    }
  }

  // Stays empty both when there is no engine and when the evaluation fails, so the two cases share
  // the branch below.
  std::optional<core::PolicyDecision> decision;
  if (state.policy) {
    auto evaluated = co_await state.policy->evaluate(std::move(spend));
    if (evaluated) decision = std::move(*evaluated);
  }
  if (!decision) {
    // The setting picks the answer when there is no decision: allowed with an empty alert_caps, or
    // blocked under a reserved id. The anomaly check is skipped either way.
    if (state.fail_open) {
      ordered_json out = ordered_json::object();
      out["decision"] = "allowed";
      out["alert_caps"] = ordered_json::array();
      co_return json_answer(bhttp::status::ok, out);
    }
    co_return json_answer(bhttp::status::ok, blocked("__policy_unavailable__", estimate, 0));
  }

  // Runs ahead of the branches below so that an outlier can raise its alert even if the request is
  // then blocked or needs approval. Only the allowed answers carry the advisory.
  const auto advisory = check_anomaly(state, *agent, estimate);

  if (const auto* b = decision->block()) {
    co_return json_answer(bhttp::status::ok, blocked(b->cap_id.as_str(), b->projected_cents,
                                                     b->limit_cents, b->approaching_caps));
  }
  // Unlike the approvals route, this one does not wait for an operator: either a grant covers the
  // estimate now, or the caller is told that approval is required.
  if (const auto* ra = decision->require_approval()) {
    std::optional<policy::Consumption> used;
    if (state.pool) {
      policy::ApprovalContext ctx{*state.pool, state.events, state.clock,
                                  state.approval_poll_interval};
      auto drawn = co_await policy::try_consume(ctx, axes, estimate, std::nullopt,
                                                policy::ConsumptionSource::kSdkCheck);
      // An error is logged and leaves used empty, which gives the same answer as finding no grant.
      // A failed draw therefore cannot turn into an allowed decision.
      if (!drawn) {
        core::logger(kLogTarget)->warn("try_consume: {}", drawn.error().to_string());
      } else {
        used = std::move(*drawn);
      }
    }
    if (!used) {
      ordered_json out = ordered_json::object();
      out["decision"] = "approval_required";
      out["approval_caps"] = cap_list(ra->caps);
      if (!ra->approaching_caps.empty()) out["approaching_caps"] = cap_list(ra->approaching_caps);
      co_return json_answer(bhttp::status::ok, out);
    }
    // The draw has been made by now, so the answer reports its ids, the amount taken and what
    // remains.
    co_return json_answer(bhttp::status::ok, allowed(*decision, used, advisory));
  }
  // Reached when the decision neither blocks nor asks for approval, so no grant was drawn on.
  co_return json_answer(bhttp::status::ok, allowed(*decision, std::nullopt, advisory));
}

}  // namespace quillbeck::sdk_api
