#pragma once
// Process-wide log output. Every event goes through a logger named after its target (the
// component path, e.g. "quillbeck_daemon::wire"); one shared sink filters by target and level
// and writes one line per event to standard output (see log_line.hpp).
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace quillbeck::daemon::runtime {

// Installs the output: the filter comes from `log_level` (plain "info" when it does not parse),
// colour unless NO_COLOR is set to a non-empty value. Call once, before anything logs; later
// calls do nothing. Never fails.
void build_subscriber(std::string_view log_level);

// The logger of `target`, created on first use from the installed output. Safe to call from any
// thread; callers keep the pointer rather than looking it up per event.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quillbeck::daemon::runtime
