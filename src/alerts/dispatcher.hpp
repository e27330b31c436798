#pragma once
// AlertDispatcher: hands one alert to every configured transport, in order, retrying transient
// failures with exponential backoff and recording every delivery it gives up on as a row of
// `alert_deadletter`.
//
// Producers never wait for delivery: they call `spawn_dispatch`, which starts a task of its own
// and returns at once. Deliveries in flight are bounded (`kMaxInFlight`); an alert beyond the
// bound is dropped with a WARN line and counted in `quillbeck_alerts_dropped_total`, so an alert
// storm cannot grow memory and connections without limit.
//
// The dispatcher holds no mutable state besides the in-flight and dropped counters (atomics);
// every member is safe to call from any thread. Delivery tasks are not tracked: an alert still
// being retried when the process stops is neither delivered nor dead-lettered.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "alerts/alert.hpp"
#include "alerts/transport.hpp"
#include "store/pool.hpp"

namespace quillbeck::alerts {

struct RetryPolicy {
  std::chrono::milliseconds base{500};    // delay after the first failed attempt
  std::chrono::milliseconds max{30'000};  // cap of one delay
  std::uint32_t max_attempts = 5;
};

// The delay after the failed attempt numbered `attempt` (0 for the first):
// min(max, base * 2^min(attempt, 20)), the product saturating instead of overflowing.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RetryPolicy& policy);

// Waits for a duration; the real one is a steady timer on the awaiting coroutine's executor.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds d);

inline constexpr std::size_t kMaxInFlight = 1000;

struct DispatcherOptions {
  RetryPolicy retry;
  std::size_t max_in_flight = kMaxInFlight;
  Sleeper sleep = timer_sleep;
};

class AlertDispatcher : public std::enable_shared_from_this<AlertDispatcher> {
 public:
  using TransportList = std::vector<std::shared_ptr<const Transport>>;

  // Keeps the transports in the order given (Slack, e-mail, webhook at start-up); delivery tasks
  // run on `executor`; dead letters go to `pool`.
  static std::shared_ptr<AlertDispatcher> make(TransportList transports, store::Pool pool,
                                               boost::asio::any_io_executor executor,
                                               DispatcherOptions options = {});

  // Starts a task that runs `dispatch(alert)` and returns without waiting. False when the alert
  // was dropped because `max_in_flight` deliveries are running.
  bool spawn_dispatch(Alert alert);

  // Delivers to every transport in list order, one after another; completes when each has
  // succeeded or been dead-lettered. Never fails.
  boost::asio::awaitable<void> dispatch(Alert alert) const;

  // The retry loop for one transport.
  boost::asio::awaitable<void> deliver_with_retry(const Transport& transport,
                                                  const Alert& alert) const;

  const TransportList& transports() const noexcept { return transports_; }
  std::size_t in_flight() const noexcept { return in_flight_.load(); }
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

  AlertDispatcher(TransportList transports, store::Pool pool, boost::asio::any_io_executor executor,
                  DispatcherOptions options);

 private:
  boost::asio::awaitable<void> dead_letter(const Transport& transport, const Alert& alert,
                                           std::uint32_t attempts, std::string error) const;

  TransportList transports_;
  store::Pool pool_;
  boost::asio::any_io_executor executor_;
  DispatcherOptions options_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// The dead-letter row's values, as inserted.
struct DeadLetterRow {
  std::string ts;          // the alert's time, "+00:00" form
  std::string alert_kind;  // the kind's JSON string literal, quotes included
  std::string severity;    // the severity's JSON string literal, quotes included
  std::string transport;
  std::int64_t attempts = 0;
  std::string payload_json;  // the payload alone, compact
  std::string last_error;
};
DeadLetterRow dead_letter_row(const Alert& alert, std::string_view transport,
                              std::uint32_t attempts, std::string last_error);

}  // namespace quillbeck::alerts
