#pragma once
// The service wiring: builds every component of the daemon in a fixed order on the runtime,
// serves until the ShutdownToken is cancelled, then tears down in a fixed order. Runs as one
// coroutine on the runtime's io_context; the first fatal start-up error is returned with its
// chain of context texts for the entry point to report.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/schema.hpp"
#include "core/cancel.hpp"
#include "core/error_chain.hpp"
#include "core/result.hpp"

namespace quillbeck::daemon::wire {

using RunResult = core::Result<void, core::StartupError>;

// The daemon's own run: a fresh ShutdownToken, no port override, signal handling on.
[[nodiscard]] boost::asio::awaitable<RunResult> run(std::filesystem::path dir);

// `dir`: the data directory, already created. `shutdown`: the run's token; the routine serves
// until it is cancelled. `port_override`: when set, the panel and proxy listen on that port (0:
// any free port) and the SDK socket is quillbeck.sock in `dir`. `handle_signals`: whether
// SIGTERM/SIGINT cancel `shutdown` (off for in-process tests that cancel it themselves). `env`
// reads the environment variables the wiring consults (the process environment by default).
[[nodiscard]] boost::asio::awaitable<RunResult> run_until(
    std::filesystem::path dir, core::ShutdownToken shutdown,
    std::optional<std::uint16_t> port_override, bool handle_signals,
    config::EnvLookup env = config::process_env);

}  // namespace quillbeck::daemon::wire
