#pragma once
// Streamed answers: the upstream body is passed to the agent chunk by chunk as it arrives (never
// gathered whole), while each chunk is fed inline to the usage parser, its bytes are counted and
// the first one's arrival is timed. Between chunks the stream watches the agent's kill switch and
// the agent's connection; either stops the upstream exchange at once.
//
// How a stream ends decides its audit row:
//   Completed        the upstream body ended;
//   KillSwitched     the agent's kill switch fired: the agent's connection is closed without the
//                    body's end, so its client reports an error rather than a whole answer;
//   ClientCancelled  the agent went away, the upstream body failed (reset, idle past its limit,
//                    garbage framing), or the answer was dropped before the stream ran.
// A cut stream is charged its output by the bytes received and its input as the stream reported
// it (Anthropic's `message_start`), else as the gate counted it before forwarding.
// The row is written once, when the stream has ended (or its state is dropped unrun), and the
// `spend_observed` event follows it. A stream that ended on its own task (its body's end, the
// kill switch) lets its row wait for room in a full audit queue, as a whole answer's does.
//
// The stream's state is owned by the answer's producer and runs on the agent's connection task;
// the byte counter is atomic so that a reader elsewhere (metrics, tests) sees a consistent value.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/pricing.hpp"
#include "core/cancel.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/tag_map.hpp"
#include "events/panel_event.hpp"
#include "http/client.hpp"
#include "http/response.hpp"
#include "proxy/forward.hpp"
#include "proxy/forward_context.hpp"
#include "proxy/usage.hpp"

namespace quillbeck::proxy {

enum class CancelOutcome { kCompleted, kKillSwitched, kClientCancelled };

// What the streaming row needs, captured when the stream starts.
struct StreamingAuditCtx {
  core::RequestId request_id;
  core::AgentId agent_id;
  std::string provider;
  std::string model;
  core::TagMap tags;
  std::string decision;  // decision_str of the policy decision
  std::vector<core::CapId> binding_caps;
  std::optional<OutcomeOverride> outcome_override;
  MonoTime forwarding_start;
  std::optional<std::int64_t> counted_input_tokens;  // the gate's count, when one was made
  std::int64_t projected_cents = 0;
  unsigned upstream_status = 0;
  std::shared_ptr<const config::PricingTable> prices;
  AuditSink audit;
  AuditWaitingSink audit_waiting;  // a row refused by a full queue waits here for room
  events::PanelEventSender panel_events;
};

// Builds and queues the streaming row, then publishes `spend_observed`.
void emit_streaming_audit(const StreamingAuditCtx& ctx, const Usage& usage,
                          CancelOutcome outcome, std::uint64_t bytes,
                          std::optional<std::int64_t> ttft_ms);

// The answer to the agent for a streamed upstream answer: the upstream status, its headers
// (without the hop-by-hop ones, since the framing is this server's), `x-quillbeck-anomaly` when
// flagged, and the pass-through body. `exchange_cancel` is the token the upstream request was
// sent with, a child of the kill switch: cancelling it aborts the exchange.
http::Response stream_answer(http::ClientResponse&& upstream, core::CancellationToken kill_switch,
                             core::CancellationToken exchange_cancel, StreamingAuditCtx&& ctx,
                             bool cost_outlier);

}  // namespace quillbeck::proxy
