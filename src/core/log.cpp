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

}  // namespace quillbeck::core
