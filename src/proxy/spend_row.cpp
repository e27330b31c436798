/*
 * Builds the audit row for a proxied request, prices its usage and hands the row to the audit
 * queue, with a live spend event beside it. The functions keep no state: callers fill in a base
 * row, add the price when there is one, then queue it. A row that cannot be queued is reported by
 * the return value and an optional warning, not by an exception raised here.
 */
#include "proxy/spend_row.hpp"

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/time.hpp"

namespace quillbeck::proxy {

core::AuditEvent base_row(const core::RequestId& id, const core::AgentId& agent,
                          std::string_view provider, std::string_view model,
                          std::int64_t projected_cents, const core::TagMap& tags) {
  core::AuditEvent ev{.request_id = id, .ts = core::now_utc(), .agent_id = agent};
  ev.provider = std::string(provider);
  ev.model = std::string(model);
  ev.source = core::Source::kProxy;
  ev.estimated_cost_cents = projected_cents;
  ev.tags = tags;
  return ev;
}

// Chosen only when the id, both texts and the tags are all rvalues; with one lvalue among them the
// copying overload is taken for everything. The agent is copied in both.
core::AuditEvent base_row(core::RequestId&& id, const core::AgentId& agent, std::string&& provider,
                          std::string&& model, std::int64_t projected_cents, core::TagMap&& tags) {
  core::AuditEvent ev{.request_id = std::move(id), .ts = core::now_utc(), .agent_id = agent};
  ev.provider = std::move(provider);
  ev.model = std::move(model);
  ev.source = core::Source::kProxy;
  ev.estimated_cost_cents = projected_cents;
  ev.tags = std::move(tags);
  return ev;
}

std::optional<std::int64_t> price_usage(const config::PricingTable* prices,
                                        std::string_view provider, std::string_view model,
                                        const Usage& usage) {
  // Absent means the price is unknown, which callers must keep apart from a known cost of 0.
  if (prices == nullptr) return std::nullopt;
  const config::ModelPrice* row = prices->lookup(provider, model);
  if (row == nullptr) return std::nullopt;
  // For example, 400,000 plain input tokens at 250 cents per million, 600,000 cached at 125 and
  // 1,000 output at 1000 give 100 + 75 + 1 = 176.
  return row->usage_cents(usage.input_tokens.value_or(0), usage.output_tokens.value_or(0),
                          usage.cache);
}

bool queue_row(const AuditSink& audit, core::AuditEvent&& row,
               std::optional<std::string_view> dropped_warning) {
  const bool queued = audit && audit(std::move(row));
  // The text goes in as an argument, so braces in it are not read as a format.
  if (!queued && dropped_warning) core::logger(kAuditEmitTarget)->warn("{}", *dropped_warning);
  return queued;
}

http::Task<bool> queue_row_waiting(const AuditSink& audit, const AuditWaitingSink& waiting,
                                   core::AuditEvent&& row,
                                   std::optional<std::string_view> dropped_warning) {
  bool queued = audit && audit(std::move(row));  // moved from only when queued
  // Also reached when `audit` is empty, so a waiting sink alone can still take the row.
  if (!queued && waiting) queued = co_await waiting(std::move(row));
  if (!queued && dropped_warning) core::logger(kAuditEmitTarget)->warn("{}", *dropped_warning);
  co_return queued;
}

void publish_spend(const events::PanelEventSender& events, const core::AgentId& agent,
                   std::optional<std::int64_t> actual_cents, std::int64_t projected_cents) {
  // A known cost of 0 is sent as 0; the projection stands in only when the actual cost is absent.
  events.send(
      events::PanelEvent::SpendObserved{agent.as_str(), actual_cents.value_or(projected_cents)});
}

}  // namespace quillbeck::proxy
