#pragma once
// The logger of one log target: the component path, such as "quillbeck_config::watcher".
//
// Returns the logger registered under that name; on first use registers a copy of the default
// logger (the daemon's installed output) under it, so every line carries its target and the
// output's filter sees it. Safe to call from any thread.
#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace quillbeck::core {

[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Logs at ERROR on `target` the exception that ended a task: "<what>: <exception's text>", or
// "<what>" alone for an exception that is not a std::exception. Does nothing for a null `e`.
void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr e);

// The completion handler of a detached coroutine whose failure must not go unnoticed.
inline auto log_task_failure_handler(std::string target, std::string what) {
  return [target = std::move(target), what = std::move(what)](std::exception_ptr e) {
    log_task_failure(target, what, e);
  };
}

}  // namespace quillbeck::core
