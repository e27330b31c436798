#include "proxy/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/time.hpp"
#include "proxy/spend_row.hpp"
#include "proxy/upstream_headers.hpp"

namespace quillbeck::proxy {
namespace {

namespace asio = http::asio;

// The row of a stream that ended. From a context given as an rvalue (a stream's own, spent
// once its row is made) the id, texts, tags and caps move into the row; otherwise they are copied.
template <class Ctx>
core::AuditEvent streaming_row(Ctx&& ctx, const Usage& usage, CancelOutcome outcome,
                               std::uint64_t bytes, std::optional<std::int64_t> ttft_ms) {
  auto row =
      base_row(std::forward<Ctx>(ctx).request_id, ctx.agent_id, std::forward<Ctx>(ctx).provider,
               std::forward<Ctx>(ctx).model, ctx.projected_cents, std::forward<Ctx>(ctx).tags);
  const bool ok_status = ctx.upstream_status >= 200 && ctx.upstream_status <= 299;
  Usage counted = usage;
  if (outcome != CancelOutcome::kCompleted) {
    // A cut stream is charged for what it received: a token per four bytes; and for its whole
    // prompt, as the stream reported it or else as the gate counted it.
    counted.output_tokens = static_cast<std::int64_t>(bytes / 4);
    if (!counted.input_tokens) counted.input_tokens = ctx.counted_input_tokens;
  }
  row.input_tokens = counted.input_tokens;
  row.output_tokens = counted.output_tokens;
  if (outcome != CancelOutcome::kCompleted || ok_status) {
    row.actual_cost_cents = price_usage(ctx.prices.get(), row.provider, *row.model, counted);
  }
  row.binding_caps = std::forward<Ctx>(ctx).binding_caps;
  row.upstream_status = static_cast<std::int32_t>(ctx.upstream_status);
  row.duration_ms = core::elapsed_ms_i64(ctx.forwarding_start);
  row.ttft_ms = ttft_ms;
  switch (outcome) {
    case CancelOutcome::kCompleted:
      if (!ok_status) {
        row.decision = std::forward<Ctx>(ctx).decision;
        row.outcome = core::Outcome::kUpstreamError;
      } else if (ctx.outcome_override) {
        row.decision = (*std::forward<Ctx>(ctx).outcome_override).label;
        row.outcome = ctx.outcome_override->outcome;
      } else {
        row.decision = std::forward<Ctx>(ctx).decision;
        row.outcome = core::Outcome::kSuccess;
      }
      break;
    case CancelOutcome::kKillSwitched:
      row.decision = std::string(core::decision_text::kKillSwitched);
      row.outcome = core::Outcome::kKillSwitched;
      break;
    case CancelOutcome::kClientCancelled:
      row.decision = "client_cancelled";
      row.outcome = core::Outcome::kClientCancelled;
      break;
  }
  return row;
}

constexpr std::string_view kDropped = "audit channel full; streaming audit row dropped";

// Queues the row without waiting, then publishes `spend_observed`.
void send_row(const StreamingAuditCtx& ctx, core::AuditEvent&& row) {
  const auto actual = row.actual_cost_cents;
  queue_row(ctx.audit, std::move(row), kDropped);
  publish_spend(ctx.panel_events, ctx.agent_id, actual, ctx.projected_cents);
}

// One streamed answer. Owned by the answer's producer; when it is destroyed without having
// ended (the agent went away before the body started), it records ClientCancelled.
class StreamState {
 public:
  StreamState(http::ClientResponse&& upstream, core::CancellationToken&& kill,
              core::CancellationToken&& exchange_cancel, StreamingAuditCtx&& ctx)
      : upstream_(std::move(upstream)),
        kill_(std::move(kill)),
        exchange_cancel_(std::move(exchange_cancel)),
        parser_(wire_of(ctx.provider)),
        ctx_(std::move(ctx)) {}

  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  ~StreamState() {
    try {
      finish(CancelOutcome::kClientCancelled);
    } catch (...) {  // a destructor must not throw; the row is lost only on allocation failure
    }
  }

  http::Task<void> run(http::BodyWriter& writer) {
    using namespace boost::asio::experimental::awaitable_operators;
    // While the upstream's pieces are already here, the stream never waits, so there is no wait
    // for the agent's leaving to cut short (a write to an agent that left fails by itself): the
    // watch starts before the first wait, if one comes. A stream that arrived whole is passed
    // on without it.
    if (co_await pump(writer, true)) co_return;
    core::CancellationToken done;
    auto watch = watch_stop(writer, done);
    auto pump_task = pump_until_end(writer, done);
    co_await (std::move(watch) && std::move(pump_task));
  }

 private:
  // Aborts the upstream exchange when the agent goes away, so that a wait for the next upstream
  // chunk ends at once (the kill switch aborts it by itself: the exchange's token is a child of
  // the switch). Ends without effect once `done` fires.
  http::Task<void> watch_stop(http::BodyWriter& writer, core::CancellationToken done) {
    using namespace boost::asio::experimental::awaitable_operators;
    try {
      auto gone = writer.wait_client_gone();
      auto ended = done.cancelled();
      co_await (std::move(gone) || std::move(ended));
    } catch (const boost::system::system_error&) {
      co_return;  // our own task was cancelled
    }
    if (!done.is_cancelled()) exchange_cancel_.cancel();
  }

  // Passes the stream on until it ends (true) or, with `until_wait`, until the next piece is not
  // here yet (false; the head has not been flushed for it then).
  http::Task<bool> pump(http::BodyWriter& writer, bool until_wait) {
    for (;;) {
      // The kill switch wins over a chunk that is ready at the same time.
      if (kill_.is_cancelled()) {
        writer.fail();
        co_await finish_on_task(CancelOutcome::kKillSwitched);
        co_return true;
      }
      if (until_wait || !head_sent_) {
        const bool ready = co_await upstream_.chunk_ready();
        if (!ready && until_wait) co_return false;
        // The head waits for the first chunk only while that chunk is already here.
        if (!ready) {
          head_sent_ = true;
          if (!co_await writer.flush()) {
            co_await finish_on_task(CancelOutcome::kClientCancelled);
            co_return true;
          }
        }
      }
      auto next = co_await upstream_.next_chunk();
      if (!next) {
        writer.fail();
        co_await finish_on_task(kill_.is_cancelled() ? CancelOutcome::kKillSwitched
                                    : CancelOutcome::kClientCancelled);
        co_return true;
      }
      if (!next->has_value()) {
        co_await finish_on_task(CancelOutcome::kCompleted);
        co_return true;
      }
      const std::string_view chunk = **next;
      if (!first_chunk_) first_chunk_ = std::chrono::steady_clock::now();
      bytes_.fetch_add(chunk.size(), std::memory_order_relaxed);
      parser_.feed(chunk);
      // The body's last piece goes out with the body's end.
      const bool last = upstream_.done();
      head_sent_ = true;
      auto sent = last ? writer.write_last(chunk) : writer.write(chunk);
      if (!co_await std::move(sent)) {
        co_await finish_on_task(CancelOutcome::kClientCancelled);
        co_return true;
      }
      if (last) {
        co_await finish_on_task(CancelOutcome::kCompleted);
        co_return true;
      }
    }
  }

  // The pump beside the watch; ends the watch when the stream has ended.
  http::Task<void> pump_until_end(http::BodyWriter& writer, core::CancellationToken done) {
    struct EndWatch {
      core::CancellationToken& t;
      ~EndWatch() { t.cancel(); }
    } end_watch{done};
    (void)co_await pump(writer, false);
  }

  std::optional<std::int64_t> ttft() const {
    if (!first_chunk_) return std::nullopt;
    return *first_chunk_ < ctx_.forwarding_start
               ? 0
               : core::whole_ms_i64(*first_chunk_ - ctx_.forwarding_start);
  }

  void finish(CancelOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    send_row(ctx_, streaming_row(std::move(ctx_), parser_.usage(), outcome,
                                 bytes_.load(std::memory_order_relaxed), ttft()));
  }

  // The row of a stream that ended on its task. A client-cancelled row is queued without
  // waiting: at shutdown the connection's task is being cancelled, and a wait could not finish.
  http::Task<void> finish_on_task(CancelOutcome outcome) {
    if (finished_) co_return;
    if (outcome == CancelOutcome::kClientCancelled) {
      finish(outcome);
      co_return;
    }
    finished_ = true;
    auto row = streaming_row(std::move(ctx_), parser_.usage(), outcome,
                             bytes_.load(std::memory_order_relaxed), ttft());
    const auto actual = row.actual_cost_cents;
    co_await queue_row_waiting(ctx_.audit, ctx_.audit_waiting, std::move(row), kDropped);
    publish_spend(ctx_.panel_events, ctx_.agent_id, actual, ctx_.projected_cents);
  }

  http::ClientResponse upstream_;
  core::CancellationToken kill_;
  core::CancellationToken exchange_cancel_;
  StreamUsageParser parser_;
  StreamingAuditCtx ctx_;
  std::atomic<std::uint64_t> bytes_{0};
  std::optional<MonoTime> first_chunk_;
  bool finished_ = false;
  bool head_sent_ = false;  // the agent has the answer's head (or it goes with the next write)
};

}  // namespace

void emit_streaming_audit(const StreamingAuditCtx& ctx, const Usage& usage, CancelOutcome outcome,
                          std::uint64_t bytes, std::optional<std::int64_t> ttft_ms) {
  send_row(ctx, streaming_row(ctx, usage, outcome, bytes, ttft_ms));
}

http::Response stream_answer(http::ClientResponse&& upstream, core::CancellationToken kill_switch,
                             core::CancellationToken exchange_cancel, StreamingAuditCtx&& ctx,
                             bool cost_outlier) {
  const auto status = static_cast<http::bhttp::status>(upstream.status());
  http::Response res(status);
  for (const auto& f : upstream.headers()) {
    // The framing toward the agent is this server's own.
    if (is_hop_by_hop(f.name()) || f.name() == http::bhttp::field::content_length) continue;
    res.message.insert(f.name(), f.name_string(), f.value());
  }
  if (cost_outlier) (void)res.set("x-quillbeck-anomaly", "cost_outlier");
  auto state = std::make_shared<StreamState>(std::move(upstream), std::move(kill_switch),
                                             std::move(exchange_cancel), std::move(ctx));
  // The producer lives as long as its stream runs, and with it the state.
  res.stream = [state = std::move(state)](http::BodyWriter& w) { return state->run(w); };
  res.head_with_first_chunk = true;
  return res;
}

}  // namespace quillbeck::proxy
