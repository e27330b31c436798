#pragma once
// The pieces every proxy audit row shares once a request has been forwarded: the row's common
// columns, the actual cost priced from usage, the non-blocking hand-off to the audit queue and
// the `spend_observed` live event. Plain functions; safe from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/pricing.hpp"
#include "core/event.hpp"
#include "events/panel_event.hpp"
#include "proxy/forward.hpp"
#include "proxy/usage.hpp"

namespace quillbeck::proxy {

inline constexpr const char* kAuditEmitTarget = "quillbeck_proxy::audit_emit";

// A row with id, ts (now), agent, provider, model, source proxy, tags and the projected cost.
core::AuditEvent base_row(const core::RequestId& id, const core::AgentId& agent,
                          std::string_view provider, std::string_view model,
                          std::int64_t projected_cents, const core::TagMap& tags);
// The same, taking over the id, the texts and the tags.
core::AuditEvent base_row(core::RequestId&& id, const core::AgentId& agent, std::string&& provider,
                          std::string&& model, std::int64_t projected_cents, core::TagMap&& tags);

// The cost of the usage (an unknown count as 0), its cached prompt parts at the row's cache
// prices, when the price snapshot has a row for the model; absent otherwise.
std::optional<std::int64_t> price_usage(const config::PricingTable* prices,
                                        std::string_view provider, std::string_view model,
                                        const Usage& usage);

// Queues the row without waiting; when it is refused, logs `dropped_warning` at WARN (when
// given) on the audit_emit target. True when queued.
bool queue_row(const AuditSink& audit, core::AuditEvent&& row,
               std::optional<std::string_view> dropped_warning = std::nullopt);

// The same, then, when the queue refused the row, the waiting hand-off (when given): the row
// waits up to kAuditRoomWait for room. The warning is logged when the row was dropped after all.
// The row is taken by reference, so that it is not moved on its way to the queue: await the
// task at once, while the row is alive.
http::Task<bool> queue_row_waiting(const AuditSink& audit, const AuditWaitingSink& waiting,
                                   core::AuditEvent&& row,
                                   std::optional<std::string_view> dropped_warning = std::nullopt);

// `spend_observed` for the agent: the actual cost when known, else the projected one.
void publish_spend(const events::PanelEventSender& events, const core::AgentId& agent,
                   std::optional<std::int64_t> actual_cents, std::int64_t projected_cents);

}  // namespace quillbeck::proxy
