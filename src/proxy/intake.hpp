#pragma once
// The first stretch of every provider route: read `model` and `stream` from the body, identify
// the agent and its tags from the headers, and refuse a stopped agent before anything else
// happens. Also the refusal rows that the intake, the gate and the approval branch write.
//
// Runs inside the request's task; takes no lock of its own and never waits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/tag_map.hpp"
#include "http/common.hpp"
#include "http/response.hpp"
#include "proxy/body.hpp"
#include "proxy/forward.hpp"
#include "proxy/state.hpp"

namespace quillbeck::proxy {

inline constexpr const char* kProxyLogTarget = "quillbeck_proxy::anthropic";

// What the intake learned of one request; the gate and forwarding carry it on.
struct Intake {
  std::chrono::steady_clock::time_point start;  // refusal rows count their duration from here
  std::string_view provider;                    // "anthropic" or "openai"
  std::string_view path;                        // the upstream path of the route
  RequestPreview preview;
  core::AgentId agent = core::AgentId::parse("anonymous").value();
  std::optional<std::string> agent_header;  // the identifying header value, absent when none
  core::TagMap tags;
  core::CancellationToken kill_switch;  // the agent's token, held for the whole request
};

// Steps of the intake in order: body (400), agent header (400, also for a name longer than
// core::kMaxAgentIdLength), kill switch (499 and its row).
// An error is the answer to send.
[[nodiscard]] core::Result<Intake, http::Response> run_intake(
    const ProxyState& state, std::string_view provider, std::string_view path,
    const http::bhttp::fields& headers, std::string_view body,
    std::chrono::steady_clock::time_point start);

// A refusal row: a new request id, now, the intake's agent, provider, model and tags, source
// proxy, no tokens, `estimated` cents, the duration since the request started.
core::AuditEvent refusal_row(const Intake& in, std::string_view decision, core::Outcome outcome,
                             std::vector<core::CapId> binding_caps, std::int64_t estimated_cents);

// Queues a row without waiting; when it does not fit, logs `drop_warning` at WARN (none: drops
// silently).
void send_row(const AuditSink& audit, core::AuditEvent&& row,
              const char* drop_warning = nullptr);

}  // namespace quillbeck::proxy
