#pragma once
// The logger of one log target: the component path, such as "quillbeck_config::watcher".
//
// Returns the logger registered under that name; on first use registers a copy of the default
// logger (the daemon's installed output) under it, so every line carries its target and the
// output's filter sees it. Safe to call from any thread.
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace quillbeck::core {

[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quillbeck::core
