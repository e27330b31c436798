#pragma once
// The anomaly tick's task: every interval (the first one interval after the start) run one tick,
// until the cancellation token fires. A tick in progress always finishes; the next wait starts
// when it has. Logs to "quillbeck_daemon::anomaly_tick": INFO "anomaly tick: N detection(s), M
// baseline(s) updated" after a tick with detections, WARN "anomaly tick: {error}" after a failed
// one.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "anomaly/tick.hpp"
#include "core/cancel.hpp"
#include "core/time.hpp"

namespace quillbeck::anomaly {

inline constexpr const char* kTickTarget = "quillbeck_daemon::anomaly_tick";

// max(1, tick_interval_secs) seconds.
std::chrono::milliseconds tick_interval(std::uint64_t tick_interval_secs);

// `clock` gives each tick's "now" (the system clock in the daemon); it must outlive the loop.
boost::asio::awaitable<void> anomaly_loop(std::chrono::milliseconds interval, tick::TickDeps deps,
                                          core::CancellationToken cancel,
                                          const core::Clock& clock = core::SystemClock::instance());

}  // namespace quillbeck::anomaly
