#pragma once
// The last stage of every provider route: the request goes to its upstream (the provider's own
// base address, or a gateway pool's members in failover order) raced against the agent's kill
// switch; a streamed answer is passed through (stream.hpp), a whole one is read, cached when its
// pool caches, metered, recorded and answered.
//
// forward_and_complete runs inside the request's task and never waits on the panel's listeners;
// on the audit writer only for room in its queue, at most kAuditRoomWait. ForwardDeps holds only
// shared handles, each safe from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/event.hpp"
#include "core/tag_map.hpp"
#include "events/panel_event.hpp"
#include "gateway/state.hpp"
#include "http/client.hpp"
#include "http/response.hpp"
#include "proxy/forward_context.hpp"

namespace quillbeck::proxy {

// Queues one audit row without waiting; false when the row was not queued (queue full or the
// writer gone). The wiring wraps the audit writer's handle: [h](auto&& e){ return
// h.try_send(std::move(e)).has_value(); }.
using AuditSink = std::function<bool(core::AuditEvent&&)>;

// Queues one audit row and, when the queue is full (the writer is only behind), waits for room
// up to kAuditRoomWait; false when the row was not queued by then. The wiring wraps
// AuditWriterHandle::send. Used where the request's task can wait; absent, only `audit` is used.
using AuditWaitingSink = std::function<http::Task<bool>(core::AuditEvent)>;
inline constexpr std::chrono::milliseconds kAuditRoomWait{250};

struct ForwardDeps {
  // Pooled keep-alive client for the providers' own base addresses (the direct path).
  std::shared_ptr<http::Client> direct_client;
  std::string anthropic_base;
  std::string openai_base;
  std::shared_ptr<gateway::GatewayState> gateway;  // pools, breakers, the response cache
  AuditSink audit;
  AuditWaitingSink audit_waiting;
  events::PanelEventSender panel_events;
  // Direct path: connecting.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
  // Sending and receiving the answer's head (connecting included on the direct path): a
  // streamed answer's head comes at once, a whole answer's only when the whole generation is
  // done, which may take minutes.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds whole_head_timeout{std::chrono::seconds(600)};
  // The longest pause between two pieces of an answer body (whole or streamed).
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(60)};
};

// Forwards the request, then answers it: the upstream's answer, or 499 (kill switch before the
// answer's head), 502 (provider unreachable), 503 (every pool target failed), 500 (no client).
// Writes the request's audit row (a streamed answer's once the stream has ended) and publishes
// its `spend_observed` event.
http::Task<http::Response> forward_and_complete(const ForwardDeps& deps, ForwardContext ctx);

// Builds and queues the upstream_unreachable row: a request id of its own, decision "allowed",
// no tokens or cost, `elapsed_ms` since the request arrived. Logs at WARN when it is dropped.
void emit_unreachable_audit(const AuditSink& audit, const core::AgentId& agent,
                            std::string_view provider, std::string_view model,
                            std::int64_t projected_cents, const core::TagMap& tags,
                            std::int64_t elapsed_ms);

}  // namespace quillbeck::proxy
