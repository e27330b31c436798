#include "proxy/forward.hpp"

#include <atomic>
#include <memory>

#include "core/decision.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "proxy/answers.hpp"
#include "proxy/intake.hpp"
#include "proxy/spend_row.hpp"
#include "proxy/stream.hpp"
#include "proxy/upstream_headers.hpp"
#include "proxy/usage.hpp"

namespace quillbeck::proxy {
namespace {

namespace bhttp = http::bhttp;
using std::chrono::milliseconds;

// What the wait for the upstream answer's head came to.
struct Forwarded {
  std::optional<http::ClientResponse> response;
  bool killed = false;                   // the kill switch won the race
  bool gone = false;                     // the agent left before the head came
  bool failed = false;                   // no usable upstream
  std::string failure_detail;            // the direct path's transport error, else empty
  std::optional<http::Response> answer;  // a ready answer (no client to send with)
};

// Cancels the exchange when the agent leaves or, for a whole answer, the kill switch fires
// before the answer's head came; the exchange token must not carry them into a whole answer's
// body read, which goes on to learn the usage. One atomic step per token decides whether it came
// first: either it cancelled the exchange and the request counts as ended by it, or it did
// neither.
class CancelUntilHead {
 public:
  // `kill` is watched when given.
  CancelUntilHead(const core::CancellationToken& gone, const core::CancellationToken* kill,
                  const core::CancellationToken& exchange)
      : phase_(std::make_shared<std::atomic<unsigned>>(0)) {
    on_gone_ = gone.on_cancel(Watch{phase_, exchange, kGone});
    if (kill) on_kill_ = kill->on_cancel(Watch{phase_, exchange, kKilled});
  }
  struct Ended {
    bool killed = false;
    bool gone = false;
  };
  // Called once the head came or the attempt ended: which tokens won.
  Ended head_came() {
    const unsigned seen = phase_->fetch_or(kDone);
    on_gone_.reset();
    on_kill_.reset();
    return {(seen & kKilled) != 0, (seen & kGone) != 0};
  }

 private:
  static constexpr unsigned kGone = 1, kKilled = 2, kDone = 4;
  struct Watch {
    std::shared_ptr<std::atomic<unsigned>> phase;
    core::CancellationToken exchange;
    unsigned bit;
    void operator()() const {
      unsigned seen = phase->load();
      while ((seen & kDone) == 0) {
        if (phase->compare_exchange_weak(seen, seen | bit)) {
          exchange.cancel();
          return;
        }
      }
    }
  };
  std::shared_ptr<std::atomic<unsigned>> phase_;
  core::CancelRegistration on_gone_;
  core::CancelRegistration on_kill_;
};

std::string_view base_for(const ForwardDeps& deps, std::string_view provider) {
  return provider == "anthropic" ? std::string_view(deps.anthropic_base)
                                 : std::string_view(deps.openai_base);
}

// How long the answer's head may take.
milliseconds head_limit(const ForwardDeps& deps, const ForwardContext& ctx) {
  return ctx.stream ? deps.head_timeout : deps.whole_head_timeout;
}

// Sends the rewritten body, or the received one when there is none. The direct path moves the
// body and the headers out of `ctx` into the request: nothing reads them after they went out
// (only a pool's cache keeps the body and keys on the headers).
http::Task<void> send_upstream(const ForwardDeps& deps, ForwardContext& ctx,
                               core::CancellationToken exchange, Forwarded& out) {
  if (ctx.targets) {
    const bhttp::fields headers = upstream_headers(ctx.headers);
    if (!deps.gateway) {
      out.failed = true;
      co_return;
    }
    const std::string_view body = ctx.rewritten_body ? std::string_view(*ctx.rewritten_body)
                                                     : std::string_view(ctx.body);
    auto pool = co_await deps.gateway->forward(*ctx.targets, ctx.path, headers, body, exchange,
                                               head_limit(deps, ctx));
    if (pool.cancelled) {
      if (ctx.kill_switch.is_cancelled() || !ctx.client_gone.is_cancelled()) {
        out.killed = true;
      } else {
        out.gone = true;
      }
    } else if (pool.response) {
      out.response.emplace(std::move(*pool.response));
    } else {
      out.failed = true;
    }
    co_return;
  }
  if (!deps.direct_client) {
    out.answer = client_500("no HTTP client for the provider");
    co_return;
  }
  http::ClientRequest req;
  req.method = bhttp::verb::post;
  req.url = std::string(base_for(deps, ctx.provider));
  req.url += ctx.path;
  keep_upstream_headers(ctx.headers);
  req.headers = std::move(ctx.headers);
  req.body = ctx.rewritten_body ? std::move(*ctx.rewritten_body) : std::move(ctx.body);
  http::RequestOptions opts;
  // The head has a limit from the start, connecting included; the body only an idle limit
  // between pieces.
  opts.timeout = milliseconds(0);
  opts.connect_timeout = deps.connect_timeout;
  opts.head_timeout = milliseconds(0);
  opts.until_head_timeout = head_limit(deps, ctx);
  opts.body_pause_timeout = deps.body_idle_timeout;
  opts.cancel = exchange;
  auto r = co_await deps.direct_client->send(std::move(req), std::move(opts));
  if (r) {
    out.response.emplace(std::move(*r));
  } else if (r.error().kind == http::ClientError::Kind::kCancelled &&
             ctx.kill_switch.is_cancelled()) {
    out.killed = true;
  } else if (r.error().kind == http::ClientError::Kind::kCancelled &&
             ctx.client_gone.is_cancelled()) {
    out.gone = true;
  } else {
    out.failed = true;
    out.failure_detail = r.error().to_string();
  }
}

// The decision label and outcome of a row for an answered request.
std::pair<std::string, core::Outcome> label_and_outcome(const ForwardContext& ctx, bool ok_status) {
  if (!ok_status) {
    return {std::string(core::decision_str(ctx.decision)), core::Outcome::kUpstreamError};
  }
  if (ctx.outcome_override) return {ctx.outcome_override->label, ctx.outcome_override->outcome};
  return {std::string(core::decision_str(ctx.decision)), core::Outcome::kSuccess};
}

http::Task<void> emit_kill_switched(const ForwardDeps& deps, const ForwardContext& ctx,
                                    MonoTime fwd_start) {
  auto row = base_row(ctx.request_id, ctx.agent_id, ctx.provider, ctx.model, ctx.projected_cents,
                      ctx.tags);
  row.decision = ctx.outcome_override ? ctx.outcome_override->label
                                      : std::string(core::decision_str(ctx.decision));
  row.binding_caps = core::collect_binding_caps(ctx.decision);
  row.duration_ms = core::elapsed_ms_i64(fwd_start);
  row.outcome = core::Outcome::kKillSwitched;
  co_await queue_row_waiting(deps.audit, deps.audit_waiting, std::move(row));
}

// The row of a request whose agent left before the answer's head (or, at shutdown, before the
// whole answer) came: nothing is known of its usage.
// Queued without waiting: at shutdown the connection's task is being cancelled, and a wait
// could not finish.
void emit_client_cancelled(const ForwardDeps& deps, const ForwardContext& ctx, MonoTime fwd_start,
                           std::optional<unsigned> status = std::nullopt) {
  auto row = base_row(ctx.request_id, ctx.agent_id, ctx.provider, ctx.model, ctx.projected_cents,
                      ctx.tags);
  row.decision = std::string(core::decision_text::kClientCancelled);
  row.binding_caps = core::collect_binding_caps(ctx.decision);
  row.duration_ms = core::elapsed_ms_i64(fwd_start);
  row.outcome = core::Outcome::kClientCancelled;
  if (status) row.upstream_status = static_cast<std::int32_t>(*status);
  queue_row(deps.audit, std::move(row));
}

gateway::TagMap gateway_tags(const core::TagMap& tags) {
  return gateway::TagMap(tags.begin(), tags.end());
}

void store_in_cache(const ForwardDeps& deps, const ForwardContext& ctx,
                    const http::ClientResponse& resp, const std::string& body) {
  gateway::CachedResponse entry;
  entry.status = static_cast<std::uint16_t>(resp.status());
  entry.headers = cacheable_headers(resp.headers());
  entry.body = body;
  const gateway::TagMap tags = gateway_tags(ctx.tags);
  gateway::RouteRequest rr;
  rr.provider = ctx.provider;
  rr.model = ctx.model;
  rr.tags = &tags;
  rr.path = ctx.path;
  if (ctx.agent_header) rr.agent = *ctx.agent_header;
  rr.stream = ctx.stream;
  rr.authorization = ctx.headers[bhttp::field::authorization];
  rr.x_api_key = ctx.headers["x-api-key"];
  deps.gateway->maybe_store(rr, ctx.body, entry);
}

// A whole answer whose body did not arrive as framed (cut short, longer than its length, over
// the read limit): nothing of it reaches the agent or the cache.
http::Task<http::Response> broken_body(const ForwardDeps& deps, const ForwardContext& ctx,
                                       unsigned status, http::ClientError error,
                                       MonoTime fwd_start) {
  const std::string cause = error.to_string();
  core::logger(kProxyLogTarget)
      ->warn("upstream answer body unusable; answering 502 agent={} provider={} status={}: {}",
             ctx.agent_id.as_str(), ctx.provider, status, cause);
  auto row = base_row(ctx.request_id, ctx.agent_id, ctx.provider, ctx.model, ctx.projected_cents,
                      ctx.tags);
  row.decision = std::string(core::decision_str(ctx.decision));
  row.outcome = core::Outcome::kUpstreamError;
  row.binding_caps = core::collect_binding_caps(ctx.decision);
  row.upstream_status = static_cast<std::int32_t>(status);
  row.duration_ms = core::elapsed_ms_i64(fwd_start);
  co_await queue_row_waiting(deps.audit, deps.audit_waiting, std::move(row));
  publish_spend(deps.panel_events, ctx.agent_id, std::nullopt, ctx.projected_cents);
  co_return upstream_error_502(cause);
}

// The row of an answered request once its body went to the agent: its usage, priced with the
// request's prices (none for an upstream error), queued and announced.
http::Task<void> record_whole(const ForwardDeps& deps, core::AuditEvent row,
                              std::shared_ptr<const config::PricingTable> prices,
                              std::string_view body) {
  const Usage usage = parse_usage(row.provider, body);
  std::optional<std::int64_t> actual;
  if (prices) actual = price_usage(prices.get(), row.provider, row.model.value_or(""), usage);
  row.input_tokens = usage.input_tokens;
  row.output_tokens = usage.output_tokens;
  row.actual_cost_cents = actual;
  const core::AgentId agent = row.agent_id;
  const std::int64_t projected = row.estimated_cost_cents;
  co_await queue_row_waiting(deps.audit, deps.audit_waiting, std::move(row));
  publish_spend(deps.panel_events, agent, actual, projected);
}

http::Task<http::Response> complete_whole(const ForwardDeps& deps, const ForwardContext& ctx,
                                          http::ClientResponse resp, MonoTime fwd_start) {
  const unsigned status = resp.status();
  const bool ok_status = status >= 200 && status <= 299;
  const std::string content_type(resp.header("content-type"));
  auto read = co_await resp.body();
  if (!read) {
    if (ctx.client_gone.is_cancelled()) {
      // Cut off with its agent (the server gave up on the connection at shutdown).
      emit_client_cancelled(deps, ctx, fwd_start, status);
      co_return client_closed_499();
    }
    co_return co_await broken_body(deps, ctx, status, std::move(read).error(), fwd_start);
  }
  std::string body = std::move(*read);

  if (ctx.targets && deps.gateway && !ctx.stream && ok_status) {
    store_in_cache(deps, ctx, resp, body);
  }

  http::Response res(static_cast<bhttp::status>(status));
  res.message.body() = std::move(body);
  // Official clients parse the body by its content type; no other upstream header is copied.
  if (!content_type.empty()) (void)res.set(bhttp::field::content_type, content_type);
  if (ctx.cost_outlier) (void)res.set("x-quillbeck-anomaly", "cost_outlier");

  // The agent has its answer first: the usage is read, priced and recorded once the answer was
  // written, before the connection's next request (the server keeps `deps` for as long as it
  // serves).
  auto row = base_row(ctx.request_id, ctx.agent_id, ctx.provider, ctx.model, ctx.projected_cents,
                      ctx.tags);
  auto [label, outcome] = label_and_outcome(ctx, ok_status);
  row.decision = std::move(label);
  row.outcome = outcome;
  row.binding_caps = core::collect_binding_caps(ctx.decision);
  row.upstream_status = static_cast<std::int32_t>(status);
  row.duration_ms = core::elapsed_ms_i64(fwd_start);
  res.after_sent = [&deps, row = std::move(row), prices = ok_status ? ctx.prices : nullptr](
                       const http::Response& sent) mutable {
    return record_whole(deps, std::move(row), std::move(prices), sent.body());
  };
  co_return res;
}

}  // namespace

http::Task<http::Response> forward_and_complete(const ForwardDeps& deps, ForwardContext ctx) {
  const MonoTime fwd_start = std::chrono::steady_clock::now();
  // A streamed answer races the kill switch for as long as it runs, so its exchange carries the
  // switch itself; a whole answer races it only until the head came.
  core::CancellationToken exchange = ctx.stream ? ctx.kill_switch.child() : core::CancellationToken();
  Forwarded fwd;
  // The agent leaving ends the wait for the head; a stream's own watch takes over after it.
  CancelUntilHead watch(ctx.client_gone, ctx.stream ? nullptr : &ctx.kill_switch, exchange);
  co_await send_upstream(deps, ctx, exchange, fwd);
  const auto [killed, gone] = watch.head_came();

  if (killed || fwd.killed) {
    co_await emit_kill_switched(deps, ctx, fwd_start);
    co_return kill_switch_499();
  }
  if (gone || fwd.gone) {
    emit_client_cancelled(deps, ctx, fwd_start);
    co_return client_closed_499();
  }
  if (fwd.answer) co_return std::move(*fwd.answer);
  if (fwd.failed || !fwd.response) {
    emit_unreachable_audit(deps.audit, ctx.agent_id, ctx.provider, ctx.model,
                           ctx.projected_cents, ctx.tags, core::elapsed_ms_i64(ctx.request_start));
    if (ctx.targets) co_return service_unavailable_503();
    co_return upstream_unreachable_502(fwd.failure_detail);
  }

  if (ctx.stream) {
    StreamingAuditCtx sctx{
        .request_id = ctx.request_id,
        .agent_id = ctx.agent_id,
        .provider = ctx.provider,
        .model = ctx.model,
        .tags = ctx.tags,
        .decision = std::string(core::decision_str(ctx.decision)),
        .binding_caps = core::collect_binding_caps(ctx.decision),
        .outcome_override = ctx.outcome_override,
        .forwarding_start = fwd_start,
        .counted_input_tokens = ctx.counted_input_tokens,
        .projected_cents = ctx.projected_cents,
        .upstream_status = fwd.response->status(),
        .prices = ctx.prices,
        .audit = deps.audit,
        .audit_waiting = deps.audit_waiting,
        .panel_events = deps.panel_events,
    };
    co_return stream_answer(std::move(*fwd.response), ctx.kill_switch, exchange, std::move(sctx),
                            ctx.cost_outlier);
  }
  co_return co_await complete_whole(deps, ctx, std::move(*fwd.response), fwd_start);
}

void emit_unreachable_audit(const AuditSink& audit, const core::AgentId& agent,
                            std::string_view provider, std::string_view model,
                            std::int64_t projected_cents, const core::TagMap& tags,
                            std::int64_t elapsed_ms) {
  auto row = base_row(core::RequestId::generate(), agent, provider, model, projected_cents, tags);
  row.decision = std::string(core::decision_text::kAllowed);
  row.outcome = core::Outcome::kUpstreamUnreachable;
  row.duration_ms = elapsed_ms;
  queue_row(audit, std::move(row), "audit channel full; upstream_unreachable row dropped");
}

}  // namespace quillbeck::proxy
