/*
 * Takes one request through a fixed series of checks and ends either in a finished HTTP answer or
 * in a GatePass for forwarding. run_gate sets the order, and the helpers around it each produce
 * one answer, estimate or alert from the same ProxyState and Intake. The GatePass fills up along
 * the way: the token estimate and projected cost of step 2 are read by the rate limiter, the
 * policy, later refusal rows and the outlier check, so that step has to come before them. A step
 * that refuses returns at once, and the effects of later steps never happen.
 */
#include "proxy/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "anomaly/baselines.hpp"
#include "core/decision.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "http/fields.hpp"
#include "proxy/alert_emit.hpp"
#include "proxy/anthropic_count.hpp"
#include "proxy/answers.hpp"
#include "proxy/approval.hpp"
#include "proxy/estimate.hpp"

namespace quillbeck::proxy {
namespace {

using alerts::AlertKind;
using alerts::Severity;
using nlohmann::json;

auto gate_log() { return core::logger(kProxyLogTarget); }

// Step 1: the cache-hit answer with its row and live event.
http::Response answer_cache_hit(const ProxyState& st, const Intake& in,
                                const gateway::CachedResponse& cached) {
  // Built on the same row as a refusal, though the outcome is a success: no cap is bound and the
  // projected cost is 0, because a hit is answered before anything has been estimated.
  core::AuditEvent row = refusal_row(in, core::decision_text::kCacheHit, core::Outcome::kSuccess,
                                     {}, 0);
  // Replaces a cache_hit tag that is already in the row; a plain insert would keep the older
  // value.
  row.tags.insert_or_assign("cache_hit", "true");
  row.actual_cost_cents = 0;
  row.upstream_status = cached.status;
  send_row(st.forward.audit, std::move(row));
  st.forward.panel_events.send(
      events::PanelEvent::SpendObserved{std::string(in.agent.as_str()), 0});
  return response_from_cache(cached);
}

// Picks the estimator by provider: "anthropic" has its own counter, and every other provider is
// counted the OpenAI way. `body` is a view that is used across an await, so the caller must keep
// its bytes alive until the task ends.
http::Task<std::int64_t> estimate_input(const ProxyState& st, const Intake& in,
                                        std::string_view body) {
  if (in.provider == "anthropic") {
    co_return co_await estimate_input_tokens_anthropic(st.count_cfg, body, st.cpu.get());
  }
  // Text already extracted by the intake spares a pass over the body. The test is for presence,
  // not length, so an empty text is counted here too.
  if (in.preview.text) {
    co_return estimate_input_tokens_openai(st.tokenizer, in.preview.model, *in.preview.text);
  }
  co_return co_await estimate_openai_body(st.tokenizer, in.preview.model, body, st.cpu.get());
}

// Initialised by position: the order must follow the fields of ScopeAxes, and two of them stay
// empty.
core::ScopeAxes request_axes(const Intake& in) {
  return core::ScopeAxes{in.agent, std::string(in.provider), in.preview.model, std::nullopt,
                         std::nullopt, in.tags};
}

http::Response answer_rate_limited(const ProxyState& st, const Intake& in,
                                   const policy::RateLimited& rl, std::int64_t projected) {
  std::vector<core::CapId> binding;
  // The row names its binding caps, so the rate rule is given a cap id made from its own: rule
  // "burst" becomes "rl_burst". If that does not parse as a CapId, the list stays empty and the
  // row is still sent.
  if (auto cap = core::CapId::parse("rl_" + rl.rule_id)) binding.push_back(std::move(*cap));
  send_row(st.forward.audit,
           refusal_row(in, core::decision_text::kRateLimited, core::Outcome::kCapBlocked,
                       std::move(binding), projected),
           "audit channel full; rate_limited row dropped");
  return rate_limited_429(rl.rule_id, policy::to_string(rl.kind), rl.retry_after_secs);
}

// Step 9: the approaching (info) alert, then the alert-cap (warning) alert.
void raise_cap_alerts(const ProxyState& st, const Intake& in, const core::PolicyDecision& d) {
  if (const auto& approaching = d.approaching_caps(); !approaching.empty()) {
    fire_alert(st.alerts, AlertKind::kCapAlert, Severity::kInfo, in.agent.as_str(),
               "cap approaching 80% on " + caps_list_text(approaching),
               json{{"approaching_caps", caps_json(approaching)}, {"provider", in.provider}});
  }
  // Independent of the check above: one request can raise both alerts, or neither when both lists
  // are empty.
  if (const auto& alert = d.alert_caps(); !alert.empty()) {
    fire_alert(st.alerts, AlertKind::kCapAlert, Severity::kWarning, in.agent.as_str(),
               "approaching cap on " + caps_list_text(alert),
               json{{"alert_caps", caps_json(alert)}, {"provider", in.provider}});
  }
}

// Step 10: the cost-outlier check. True when the request is an outlier.
http::Task<bool> check_cost_outlier(const ProxyState& st, const Intake& in,
                                    std::int64_t projected, const core::RequestId& request_id) {
  if (!st.anomaly) co_return false;
  auto detection = st.anomaly->check_event(in.agent.as_str(), projected);
  if (!detection) co_return false;
  const auto now = core::now_utc();
  // should_alert holds back the alert alone. When it says no, the detection is still written to
  // the database and the request still counts as an outlier.
  if (st.anomaly->should_alert(in.agent.as_str(), anomaly::AnomalyKind::kEventCost,
                               core::to_unix_millis(now))) {
    fire_alert(st.alerts, AlertKind::kSpendAnomaly, detection->severity, in.agent.as_str(),
               detection->message,
               json{{"kind", anomaly::as_str(anomaly::AnomalyKind::kEventCost)},
                    {"z_score", detection->z_score},
                    {"observed_cents", detection->observed_cents}});
  }
  if (st.db) {
    // Captures nothing and takes everything by value. Parameters are copied into the coroutine
    // frame, while captures would live in the lambda object, which is gone at the end of this
    // block although the spawned insert may still be running.
    auto insert = [](store::Pool pool, std::string id, core::UtcTime ts, std::string agent,
                     anomaly::Detection d, std::string request_id) -> http::Task<void> {
      // Capturing by reference works here because the names refer to the coroutine's own frame,
      // which stays alive while pool.run is awaited.
      auto write = [&] {
        return anomaly::baselines::insert_detection(pool, id, ts, agent, d, request_id,
                                                    std::nullopt);
      };
      auto r = co_await pool.run(write);
      if (!r) gate_log()->warn("anomaly: insert_detection: {}", r.error().message);
    };
    // Moves the detection away, so this has to come after the alert that reads it.
    auto task = insert(*st.db, core::new_uuid_v7().to_string(), now,
                       std::string(in.agent.as_str()), std::move(*detection),
                       std::string(request_id.as_str()));
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned rather than awaited, so the request does not wait for the database; a failed insert
    // costs a log line and not the request.
    boost::asio::co_spawn(ex, std::move(task),
                          core::log_task_failure_handler(kProxyLogTarget, "anomaly insert"));
  }
  co_return true;
}

}  // namespace

http::Response answer_blocked(const ProxyState& st, const Intake& in,
                              const core::PolicyDecision::Block& b, std::int64_t projected) {
  // The row records the gate's own projection, while the alert and the 402 quote the figures
  // carried by the block.
  send_row(st.forward.audit,
           refusal_row(in, core::decision_text::kBlocked, core::Outcome::kCapBlocked, {b.cap_id},
                       projected),
           "audit channel full; cap_blocked row dropped");
  json details = {{"cap_id", b.cap_id.as_str()},
                  {"provider", in.provider},
                  {"projected_cents", b.projected_cents},
                  {"limit_cents", b.limit_cents}};
  fire_alert(st.alerts, AlertKind::kCapBlocked, Severity::kCritical, in.agent.as_str(),
             fmt::format("blocked: cap {} would project {}\u00a2 over {}\u00a2 limit",
                         b.cap_id.as_str(), b.projected_cents, b.limit_cents),
             details);
  return blocked_402(b.cap_id, b.projected_cents, b.limit_cents,
                     appeal_url(st.panel_base, b.cap_id));
}

http::Response response_from_cache(const gateway::CachedResponse& cached) {
  // Both bounds are inclusive: 100 and 999 are kept, while a stored 0 or 1000 becomes 200. A
  // status line has room for exactly three digits.
  const unsigned status = cached.status >= 100 && cached.status <= 999 ? cached.status : 200;
  http::Response r(static_cast<http::bhttp::status>(status));
  for (const auto& [name, value] : cached.headers) {
    (void)r.set(name, value);  // refuses bad names and values, changing nothing
  }
  r.message.body() = cached.body;
  return r;
}

// `in`, `headers` and `body` are borrowed across several awaits and must outlive the task. The two
// tokens are taken by value, so the coroutine holds its own.
http::Task<GateResult> run_gate(const ProxyState& st, const Intake& in,
                                const http::bhttp::fields& headers, std::string_view body,
                                core::CancellationToken stop, core::CancellationToken client_gone) {
  GatePass pass;

  // 1. Route.
  if (st.forward.gateway) {
    std::map<std::string, std::string> tags(in.tags.begin(), in.tags.end());
    gateway::RouteRequest route;
    route.provider = in.provider;
    route.model = in.preview.model;
    // The route request points at the tag map instead of owning it, so `tags` must live until
    // route() has returned. No tags are passed as null.
    route.tags = tags.empty() ? nullptr : &tags;
    route.path = in.path;
    // Uses the header as the agent sent it, not in.agent; without the header the field keeps its
    // default.
    if (in.agent_header) route.agent = *in.agent_header;
    route.stream = in.preview.stream;
    route.authorization = headers[http::bhttp::field::authorization];
    route.x_api_key = headers["x-api-key"];
    auto decision = st.forward.gateway->route(route, body);
    if (auto* hit = std::get_if<gateway::CacheHit>(&decision)) {
      co_return answer_cache_hit(st, in, hit->response);
    }
    // An empty list differs from no list: empty means a pool without a member and ends in a 503,
    // while any other kind of decision leaves pass.targets unset and forwarding uses the
    // provider's own base.
    if (auto* targets = std::get_if<gateway::Targets>(&decision)) {
      if (targets->empty()) {
        emit_unreachable_audit(st.forward.audit, in.agent, in.provider, in.preview.model, 0,
                               in.tags, core::elapsed_ms_i64(in.start));
        co_return service_unavailable_503();
      }
      pass.targets = std::move(*targets);
    }
  }

  // 2. Estimate and price.
  pass.prices = st.pricing ? st.pricing->snapshot()
                           : std::make_shared<const config::PricingTable>();
  pass.input_tokens = co_await estimate_input(st, in, body);
  // The length of the answer is unknown before the call, so an allowance per provider is priced in
  // its place.
  const std::int64_t output = output_allowance(in.provider);
  pass.projected_cents = projected_cost_cents(*pass.prices, in.provider, in.preview.model,
                                              pass.input_tokens, output);

  // 3. Rate limit.
  if (st.rate_limiter) {
    // The counts are signed and the limiter takes unsigned ones: without the clamp, -1 would be
    // cast to 18446744073709551615 tokens. Checking here also spares a limited request the team
    // lookup and the policy call.
    auto limited = st.rate_limiter->check(
        request_axes(in), static_cast<std::uint64_t>(std::max<std::int64_t>(pass.input_tokens, 0)),
        static_cast<std::uint64_t>(std::max<std::int64_t>(output, 0)),
        std::chrono::steady_clock::now());
    if (limited) co_return answer_rate_limited(st, in, *limited, pass.projected_cents);
  }

  // 4. Team, 5. evaluate, 6. unreachable engine.
  std::optional<std::int64_t> team;
  if (st.team_resolver) {
    std::string agent(in.agent.as_str());
    team = co_await st.team_resolver->team_for(std::move(agent));
  }
  // Stays false both when no policy is configured and when evaluate returns no decision; the two
  // cases share the fail-open or fail-closed choice below.
  bool evaluated = false;
  if (st.policy) {
    policy::SpendRequest req{team,         in.agent,     std::string(in.provider),
                             in.preview.model, std::nullopt, std::nullopt,
                             in.tags,      pass.projected_cents};
    // Passes a copy of client_gone, since the token is read again right after and may be moved
    // into the approval hold.
    auto decision = co_await st.policy->evaluate(std::move(req), client_gone);
    if (decision) {
      pass.decision = std::move(*decision);
      evaluated = true;
    }
  }
  // The agent left while it waited for the policy: nothing more is done for it.
  if (client_gone.is_cancelled()) {
    send_row(st.forward.audit,
             refusal_row(in, core::decision_text::kClientCancelled, core::Outcome::kClientCancelled,
                         {}, pass.projected_cents));
    co_return client_closed_499();
  }

  // Comes after the client_gone check, so an agent that left during the evaluation is recorded as
  // cancelled and not answered as a policy outage.
  if (!evaluated) {
    if (!st.policy_fail_open) {
      gate_log()->warn("policy unavailable; failing closed (503)");
      co_return policy_unavailable_503();
    }
    gate_log()->warn("policy unavailable; failing open");
    // The steps below act on this default decision as they would on the engine's own. The rate
    // limits of step 3 have been applied by now, so failing open does not lift them.
    pass.decision = core::PolicyDecision();
  }

  // 7. The request id; 8. act on the decision.
  pass.request_id = core::RequestId::generate();
  if (const auto* block = pass.decision.block()) {
    co_return answer_blocked(st, in, *block, pass.projected_cents);
  }
  if (const auto* approval = pass.decision.require_approval()) {
    // Both token parameters can be moved because each way out of this branch returns. Without a
    // policy, a default token fills the global_kill slot.
    HoldSignals signals{
        .stop = std::move(stop),
        .client_gone = std::move(client_gone),
        .kill_switch = in.kill_switch,
        .global_kill = st.policy ? st.policy->global_kill() : core::CancellationToken()};
    auto branch = co_await approval_branch(st, in, approval->caps, pass.projected_cents,
                                           *pass.request_id, std::move(signals));
    if (auto* answer = std::get_if<http::Response>(&branch)) co_return std::move(*answer);
    // The hold ended without an answer, so the request goes on with this override. Returning here
    // skips the cap alerts and the outlier check, and cost_outlier stays false.
    pass.outcome_override = std::get<OutcomeOverride>(std::move(branch));
    co_return pass;
  }

  // 9. Cap alerts; 10. cost outlier.
  raise_cap_alerts(st, in, pass.decision);
  // An outlier is flagged for forwarding, not refused.
  pass.cost_outlier =
      co_await check_cost_outlier(st, in, pass.projected_cents, *pass.request_id);
  co_return pass;
}

}  // namespace quillbeck::proxy
