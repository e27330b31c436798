/*
 * Carries an alert through its transports and stores a row for each delivery that is given up.
 * spawn_dispatch claims an in-flight slot and starts run_dispatch on the executor; that task calls
 * dispatch, which awaits deliver_with_retry for one transport after another. The retry loop waits
 * through options_.sleep between attempts and passes a final failure to dead_letter, which runs
 * the insert through the store pool. The slot is given back by a guard in the task's frame.
 * spawn_dispatch needs the dispatcher to be owned by a shared_ptr, because the task shares that
 * ownership.
 */
#include "alerts/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <utility>

#include "alerts/log.hpp"
#include "metrics/registry.hpp"

namespace quillbeck::alerts {
namespace asio = boost::asio;
namespace {

constexpr const char* kDroppedMetric = "quillbeck_alerts_dropped_total";

// Lowers the in-flight count when a delivery task ends, also when its frame is destroyed
// unfinished (the runtime stopped).
struct InFlightGuard {
  // Keeps the dispatcher alive while the destructor below runs. count points at a member of it,
  // and members are released only after the destructor body has finished.
  std::shared_ptr<const AlertDispatcher> owner;
  std::atomic<std::size_t>* count;
  ~InFlightGuard() { count->fetch_sub(1); }
};

// The parameters are taken by value so that they live in the coroutine frame: the caller has
// returned long before the delivery ends.
asio::awaitable<void> run_dispatch(std::shared_ptr<const AlertDispatcher> self, Alert alert,
                                   std::atomic<std::size_t>* count) {
  InFlightGuard guard{self, count};
  co_await self->dispatch(std::move(alert));
}

// An exception thrown by a transport is treated as a transient failure, so it takes the same
// backoff and attempt limit as a reported one.
DeliveryResult deliver_error_from(const std::exception& e) {
  return core::Err(TransportError::retryable(std::string("internal error: ") + e.what()));
}

}  // namespace

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RetryPolicy& policy) {
  // Bounding the exponent keeps the shift below within 64 bits for any attempt number.
  const std::uint32_t exp = attempt < 20 ? attempt : 20;
  std::int64_t out = 0;
  // The builtin returns true when the product does not fit. The largest value then stands in for
  // it, and the minimum below turns that into policy.max instead of a negative or tiny delay.
  if (__builtin_mul_overflow(policy.base.count(), std::int64_t{1} << exp, &out)) {
    out = std::numeric_limits<std::int64_t>::max();
  }
  return std::min(policy.max, std::chrono::milliseconds(out));
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple returns the error code as a value, so an aborted wait ends the sleep early instead of
  // throwing into the retry loop.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

DeadLetterRow dead_letter_row(const Alert& alert, std::string_view transport,
                              std::uint32_t attempts, std::string last_error) {
  DeadLetterRow row;
  row.ts = alert.ts_text();
  // Dumping a JSON string adds the quotes, so the column holds "cap_blocked" in 13 characters, not
  // 11. Queries on kind and severity have to match the quoted form.
  row.alert_kind = nlohmann::json(std::string(core::enum_to_text(alert.kind))).dump();
  row.severity = nlohmann::json(std::string(core::enum_to_text(alert.severity))).dump();
  row.transport = std::string(transport);
  row.attempts = attempts;
  // The lenient dump keeps a payload with invalid UTF-8 storable, where the alert's own JSON form
  // would throw and lose the row.
  row.payload_json = dump_lenient(alert.payload);
  row.last_error = std::move(last_error);
  return row;
}

AlertDispatcher::AlertDispatcher(TransportList transports, store::Pool pool,
                                 asio::any_io_executor executor, DispatcherOptions options)
    : transports_(std::move(transports)),
      pool_(std::move(pool)),
      executor_(std::move(executor)),
      options_(std::move(options)) {
  // Calling an empty std::function throws, so options that carry no sleeper fall back to the real
  // timer.
  if (!options_.sleep) options_.sleep = timer_sleep;
}

std::shared_ptr<AlertDispatcher> AlertDispatcher::make(TransportList transports, store::Pool pool,
                                                       asio::any_io_executor executor,
                                                       DispatcherOptions options) {
  return std::make_shared<AlertDispatcher>(std::move(transports), std::move(pool),
                                           std::move(executor), std::move(options));
}

bool AlertDispatcher::spawn_dispatch(Alert alert) {
  // The slot is claimed before the comparison, so two threads cannot both take the last one.
  // fetch_add returns the earlier count: with a limit of 2, callers see 0 and 1 and pass, and the
  // third sees 2 and gives its slot back. For that moment in_flight() can read above the limit.
  if (in_flight_.fetch_add(1) >= options_.max_in_flight) {
    in_flight_.fetch_sub(1);
    dropped_.fetch_add(1);
    // Without an installed recorder the metric is skipped, but dropped_ has already counted the
    // alert.
    if (auto* reg = metrics::metrics_recorder())
      reg->counter(kDroppedMetric, {}).counter({}).add(1);
    core::logger(kDispatcherTarget)
        ->warn("alert dropped: too many deliveries in flight kind={} limit={}",
               core::enum_to_text(alert.kind), options_.max_in_flight);
    return false;
  }
  auto task = run_dispatch(shared_from_this(), std::move(alert), &in_flight_);
  asio::co_spawn(executor_, std::move(task),
                 core::log_task_failure_handler(kDispatcherTarget, "alert delivery task failed"));
  return true;
}

asio::awaitable<void> AlertDispatcher::dispatch(Alert alert) const {
  // Transports run in sequence, so the retries of one delay those after it. The alert stays in
  // this frame for the whole loop, which keeps the reference passed on valid.
  for (const auto& t : transports_) co_await deliver_with_retry(*t, alert);
}

asio::awaitable<void> AlertDispatcher::deliver_with_retry(const Transport& transport,
                                                          const Alert& alert) const {
  std::optional<std::string> last_error;
  std::uint32_t attempts = 0;
  // With max_attempts at 0 the loop is skipped, and the alert is dead-lettered with 0 attempts and
  // the error "unknown".
  for (std::uint32_t attempt = 0; attempt < options_.retry.max_attempts; ++attempt) {
    attempts = attempt + 1;
    DeliveryResult r;
    // C++ does not allow co_await inside a handler, so the catch only records the failure and the
    // backoff wait happens further down.
    try {
      r = co_await transport.deliver(alert);
    } catch (const std::exception& e) {
      r = deliver_error_from(e);
    }
    if (r) co_return;
    if (!r.error().is_retryable()) {
      last_error = "permanent: " + r.error().text;
      break;
    }
    last_error = "retryable: " + r.error().text;
    // No wait follows the last attempt: five failures with the default policy sleep 500, 1000,
    // 2000 and 4000 ms.
    if (attempt + 1 < options_.retry.max_attempts) {
      co_await options_.sleep(backoff_delay(attempt, options_.retry));
    }
  }
  std::string error = last_error.value_or("unknown");
  core::logger(kDispatcherTarget)
      ->warn("alert delivery failed; landing in DLQ transport={} attempts={} error={}",
             transport.name(), attempts, error);
  co_await dead_letter(transport, alert, attempts, std::move(error));
}

asio::awaitable<void> AlertDispatcher::dead_letter(const Transport& transport, const Alert& alert,
                                                   std::uint32_t attempts,
                                                   std::string error) const {
  DeadLetterRow row = dead_letter_row(alert, transport.name(), attempts, std::move(error));
  // The closure owns its copy of the pool handle and the row, so the strings given to bind_view
  // exist until the statement has run.
  auto insert = [pool = pool_, row = std::move(row)]() -> store::DbResult<void> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = (*conn)->cached(
        "INSERT INTO alert_deadletter (ts, alert_kind, severity, transport, attempts, "
        "payload_json, last_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return core::Err(std::move(st).error());
    st->bind_view(1, row.ts)
        .bind_view(2, row.alert_kind)
        .bind_view(3, row.severity)
        .bind_view(4, row.transport)
        .bind(5, row.attempts)
        .bind_view(6, row.payload_json)
        .bind_view(7, row.last_error);
    return st->run();
  };
  auto op = pool_.run(std::move(insert));
  auto done = co_await std::move(op);
  // A failed insert is not retried. It is logged and the coroutine ends normally, so dispatch
  // still goes on to the next transport.
  if (!done) {
    core::logger(kDispatcherTarget)
        ->warn("failed to persist alert_deadletter row — alert lost transport={} error={}",
               transport.name(), done.error().message);
  }
}

}  // namespace quillbeck::alerts
