#pragma once
// The logger of one log target (the component path, such as "quillbeck_config::watcher").
//
// Returns the logger registered under that name; when there is none, registers a copy of the
// default logger under it, so lines carry the target as the logger name. Safe from any thread.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quillbeck::config {

inline std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  if (auto lg = spdlog::get(target)) return lg;
  auto lg = spdlog::default_logger()->clone(target);
  try {
    spdlog::register_logger(lg);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first; use theirs.
    if (auto other = spdlog::get(target)) return other;
  }
  return lg;
}

}  // namespace quillbeck::config
