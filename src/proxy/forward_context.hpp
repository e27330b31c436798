#pragma once
// ForwardContext: everything the spend gate decided about one request, handed to forwarding.
// A plain aggregate built by the request's task and moved into forward_and_complete; nothing in
// it is shared with another request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/pricing.hpp"
#include "core/cancel.hpp"
#include "core/decision.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/tag_map.hpp"
#include "gateway/upstream.hpp"
#include "http/common.hpp"

namespace quillbeck::proxy {

using MonoTime = std::chrono::steady_clock::time_point;

// Set by the approval branch of the gate: the row's decision label and outcome on a 2xx answer
// ("approval_consumed" or "approval_granted", both with Outcome::kApprovalGranted).
struct OutcomeOverride {
  std::string label;
  core::Outcome outcome = core::Outcome::kApprovalGranted;
};

struct ForwardContext {
  // The route: wire "anthropic" or "openai", and the upstream path ("/v1/messages", ...).
  std::string provider;
  std::string path;
  // The agent's request headers with the proxy's own (agent and tag) headers already removed.
  http::bhttp::fields headers;
  // The body as received; the cache key and the cache store use it.
  std::string body;
  // The body to send when the gate rewrote it (streamed OpenAI requests); else the received one.
  std::optional<std::string> rewritten_body;

  std::string model;
  bool stream = false;

  core::AgentId agent_id = core::AgentId::parse("anonymous").value();
  std::optional<std::string> agent_header;  // the raw header value, absent when none was sent
  core::TagMap tags;

  // The gateway's routing: absent for the provider's own base address, else the pool's targets
  // in failover order (never empty here).
  std::optional<std::vector<gateway::Target>> targets;

  core::RequestId request_id = core::RequestId::generate();
  // The input tokens the gate counted before forwarding; absent when no count was made. A
  // stream cut before the provider reported its input is recorded with it.
  std::optional<std::int64_t> counted_input_tokens;
  std::int64_t projected_cents = 0;
  core::PolicyDecision decision;
  std::optional<OutcomeOverride> outcome_override;
  bool cost_outlier = false;  // adds `x-quillbeck-anomaly: cost_outlier` to the answer
  std::shared_ptr<const config::PricingTable> prices;  // this request's price snapshot

  // The agent's kill-switch token, raced against the upstream call and every chunk of a stream.
  core::CancellationToken kill_switch;
  // Cancelled when the agent closed its connection (http::Request::client_gone), raced against
  // the wait for the answer's head.
  core::CancellationToken client_gone;

  MonoTime request_start = std::chrono::steady_clock::now();
};

}  // namespace quillbeck::proxy
