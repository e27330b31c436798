#pragma once
// The logger of one log target: the component path, such as "quillbeck_config::watcher".
//
// Returns the logger registered under that name; on first use registers a copy of the default
// logger (the daemon's installed output) under it, so every line carries its target and the
// output's filter sees it. Safe to call from any thread.
#include <spdlog/logger.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillbeck::core {

[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The completion handler of a detached task: an exception that ends the task is logged at ERROR
// on `target` as "{task} task failed: {what}", never lost silently.
[[nodiscard]] std::function<void(std::exception_ptr)> log_task_failure(std::string target,
                                                                       std::string task);

}  // namespace quillbeck::core
