// POST /v1/approvals: a pre-approval request held open until an operator decides or the hold
// time runs out. The hold is the policy engine's approval flow, a coroutine that polls the row
// on a timer, so a waiting request holds no thread.
#include "policy/approvals.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/log.hpp"
#include "core/scope.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"
#include "sdk_api/request_body.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;

namespace {

// A longer ttl_seconds is lowered to this ceiling, not refused; valid_for_seconds out of its range
// is refused.
inline constexpr std::uint64_t kMaxHoldSecs = 3600;

// The initialisers are the values an absent optional field keeps. ttl_seconds bounds how long this
// request is held; valid_for_seconds is separate and has its own range.
struct CreateApprovalRequest {
  std::string agent_id;
  std::string requested_action;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::string> justification;
  std::uint64_t ttl_seconds = 300;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::uint64_t valid_for_seconds = 3600;
};

core::Result<CreateApprovalRequest, core::JsonReadError> read_approval_request(const nlohmann::json& v) {
  // A new field has to be named in this list as well as in the struct and in a req or opt call.
  core::JsonRecordReader r(v, "",
                           {"agent_id", "requested_action", "estimated_cost_cents", "justification",
                            "ttl_seconds", "provider", "model", "valid_for_seconds"});
  CreateApprovalRequest out;
  r.req("agent_id", out.agent_id);
  r.req("requested_action", out.requested_action);
  r.req("estimated_cost_cents", out.estimated_cost_cents);
  r.opt("justification", out.justification);
  r.opt("ttl_seconds", out.ttl_seconds);
  r.opt("provider", out.provider);
  r.opt("model", out.model);
  r.opt("valid_for_seconds", out.valid_for_seconds);
  // The calls above return nothing that is looked at, so a missing or ill-typed field shows up
  // only in this result.
  return r.finish(std::move(out));
}

}  // namespace

Task<http::Response> create_approval(const SdkApiState& state, http::Request& req) {
  auto body = co_await read_record<CreateApprovalRequest>(req, read_approval_request);
  // The error is already a complete response and goes out as it is.
  if (!body) co_return std::move(body).error();
  if (!resolve_key(req.headers(), state)) co_return unauthorized();
  auto agent = core::AgentId::parse(body->agent_id);
  if (!agent) co_return text(bhttp::status::bad_request, "invalid agent_id");
  if (body->estimated_cost_cents < 0) {
    co_return text(bhttp::status::bad_request, "estimated_cost_cents must be >= 0");
  }
  // Both ends are allowed: 1 and 86400 pass, 0 and 86401 are refused, before an alert goes out or
  // a row is stored.
  if (body->valid_for_seconds < 1 || body->valid_for_seconds > 86400) {
    co_return text(bhttp::status::bad_request, "valid_for_seconds must be 1..=86400");
  }

  // Sent before the hold starts, because create_and_wait returns only when the hold is over. It
  // must also come before requested_action is moved into the hold request.
  if (state.alerts) {
    alerts::Alert alert;
    alert.ts = state.clock->now();
    alert.kind = alerts::AlertKind::kApprovalRequested;
    alert.severity = alerts::Severity::kWarning;
    alert.payload["agent_id"] = agent->as_str();
    alert.payload["message"] = "pre-approval requested: " + body->requested_action;
    state.alerts->spawn_dispatch(std::move(alert));
  }

  // An empty provider or model counts as absent and adds no key, so a request with neither is
  // stored as {"agent_id":"bot-1"}.
  core::ScopePredicate scope;
  scope.agent_id = agent->as_str();
  if (body->provider && !body->provider->empty()) scope.provider = *body->provider;
  if (body->model && !body->model->empty()) scope.model_glob = *body->model;
  std::string scope_json;
  try {
    scope_json = core::scope_to_json_text(scope);
  } catch (const std::exception&) {
    scope_json = "{}";
  }

  if (!state.pool) {
    core::logger(kLogTarget)->error("create_approval: no database");
    co_return text(bhttp::status::internal_server_error, "approval flow error");
  }
  policy::ApprovalContext ctx{*state.pool, state.events, state.clock, state.approval_poll_interval};
  policy::HoldRequest hold;
  hold.agent_id = agent->as_str();
  hold.requested_action = std::move(body->requested_action);
  hold.estimated_cost_cents = body->estimated_cost_cents;
  hold.justification = std::move(body->justification);
  hold.scope_predicate_json = std::move(scope_json);
  // The minimum is taken before the conversion, so a huge unsigned value cannot overflow the
  // signed seconds: 7200 becomes 3600, and 0 stays 0.
  hold.ttl = std::chrono::seconds(std::min(body->ttl_seconds, kMaxHoldSecs));
  hold.valid_for_seconds = static_cast<std::int64_t>(body->valid_for_seconds);

  // The server's stop token ends the hold with "timeout" at shutdown; the row stays pending.
  auto result = co_await policy::create_and_wait(ctx, std::move(hold), req.stopping());
  // The details go to the log; the caller gets a fixed text.
  if (!result) {
    core::logger(kLogTarget)->error("create_approval: {}", result.error().to_string());
    co_return text(bhttp::status::internal_server_error, "approval flow error");
  }
  // Granted, denied and timeout all answer 200, so callers must read the decision. The ordered
  // object keeps it ahead of approval_id.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["decision"] = std::string(policy::as_str(result->outcome));
  out["approval_id"] = result->approval_id;
  co_return json_answer(bhttp::status::ok, out);
}

}  // namespace quillbeck::sdk_api
