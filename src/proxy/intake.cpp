/*
 * Turns a raw request into an Intake, or into the answer that refuses it, and builds and queues
 * audit rows for refusals. The steps run in a fixed order, body, agent, kill switch, and the first
 * that fails ends the intake. Only the last one writes a row, since it needs the model and agent
 * found by the two before it.
 */
#include "proxy/intake.hpp"

#include "core/decision.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "proxy/agent_headers.hpp"
#include "proxy/anthropic_count.hpp"
#include "proxy/answers.hpp"

namespace quillbeck::proxy {

core::Result<Intake, http::Response> run_intake(const ProxyState& state,
                                                std::string_view provider, std::string_view path,
                                                const http::bhttp::fields& headers,
                                                std::string_view body,
                                                std::chrono::steady_clock::time_point start) {
  Intake in;
  in.start = start;
  // Both are views, so the caller's strings must outlive the Intake.
  in.provider = provider;
  in.path = path;

  // An OpenAI body small enough to be counted on this thread gives its text in the same pass;
  // a larger one is read again, with the counting, on the CPU pool.
  auto preview = provider == "anthropic"
                     ? extract_model_from_anthropic(body)
                     : extract_model_from_openai(body, body.size() <= kCpuOffloadBytes);
  if (!preview) {
    const BodyError& e = preview.error();
    if (e.kind == BodyError::Kind::kMissingModel) return core::Err{missing_model_400()};
    return core::Err{invalid_json_400(e.detail)};
  }
  in.preview = std::move(*preview);

  QuillbeckMetadata meta = extract_quillbeck_metadata(headers);
  // Only an absent header means "anonymous"; an empty one is parsed as it stands and refused.
  const std::string_view name = meta.agent ? std::string_view(*meta.agent) : "anonymous";
  auto agent = core::AgentId::parse(name);
  if (!agent || name.size() > core::kMaxAgentIdLength) return core::Err{invalid_agent_400()};
  in.agent = std::move(*agent);
  // The name above is a view into this string, so it is moved only after the parse and the length
  // check.
  in.agent_header = std::move(meta.agent);
  in.tags = std::move(meta.tags);

  in.kill_switch = state.kill_switches.token_for(in.agent);
  if (in.kill_switch.is_cancelled()) {
    // No drop warning is given, so a full queue loses this row silently; the 499 is sent either
    // way.
    send_row(state.forward.audit,
             refusal_row(in, core::decision_text::kKillSwitched, core::Outcome::kKillSwitched, {},
                         0));
    return core::Err{kill_switch_499()};
  }
  return in;
}

// Tokens, actual cost and upstream status stay empty because a refused request never reached a
// provider.
core::AuditEvent refusal_row(const Intake& in, std::string_view decision, core::Outcome outcome,
                             std::vector<core::CapId> binding_caps, std::int64_t estimated_cents) {
  return core::AuditEvent{.request_id = core::RequestId::generate(),
                          .ts = core::now_utc(),
                          .agent_id = in.agent,
                          .provider = std::string(in.provider),
                          .model = in.preview.model,
                          .source = core::Source::kProxy,
                          .input_tokens = std::nullopt,
                          .output_tokens = std::nullopt,
                          .estimated_cost_cents = estimated_cents,
                          .actual_cost_cents = std::nullopt,
                          .decision = std::string(decision),
                          .binding_caps = std::move(binding_caps),
                          .tags = in.tags,
                          .upstream_status = std::nullopt,
                          .duration_ms = core::elapsed_ms_i64(in.start),
                          .outcome = outcome,
                          .peer = std::nullopt,
                          .ttft_ms = std::nullopt,
                          .team_id = std::nullopt};
}

void send_row(const AuditSink& audit, core::AuditEvent&& row, const char* drop_warning) {
  // An empty sink is not called and counts as a row that did not fit.
  const bool queued = audit && audit(std::move(row));
  if (!queued && drop_warning != nullptr) {
    core::logger(kProxyLogTarget)->warn("{}", drop_warning);
  }
}

}  // namespace quillbeck::proxy
