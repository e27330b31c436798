/*
 * Hands out spdlog loggers by name, and builds a completion handler that writes a task's exception
 * through the logger of its target.
 */
#include "core/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace quillbeck::core {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mu;  // guards the lookup-or-register of a target's logger
  std::lock_guard lock(mu);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

std::function<void(std::exception_ptr)> log_task_failure(std::string target, std::string task) {
  return [target = std::move(target), task = std::move(task)](std::exception_ptr e) {
    // A null pointer means the task ended without an exception, so nothing is logged.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // The logger is looked up when the failure happens, not when the handler is made.
      logger(target)->error("{} task failed: {}", task, ex.what());
    } catch (...) {
      logger(target)->error("{} task failed", task);
    }
  };
}

}  // namespace quillbeck::core
