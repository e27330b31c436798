/*
 * Loads a changed file into a fresh object and swaps it into the shared handle only after every
 * step has passed, so readers of the handle never meet a half-checked state. The two start
 * functions wire these reload steps into a FileWatcher as its change callback and wrap the running
 * watcher. A failed reload ends in a warning and a false result, and the next change of the file
 * tries again.
 */
#include "config/watcher.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quillbeck::config {
namespace {

constexpr const char* kTarget = "quillbeck_config::watcher";

}  // namespace

bool reload_config(const std::filesystem::path& path, ConfigHandle& handle,
                   const EnvLookup& start_env) {
  auto log = core::logger(kTarget);
  auto loaded = Config::load_from_path(path);
  if (loaded) {
    // The overrides go in before validation, so the values that are checked are the ones that will
    // be live.
    loaded->apply_env_overrides_from(start_env);
    // A validation failure replaces the loaded value with its error, so the branch below handles
    // load and validation failures alike.
    if (auto valid = loaded->validate(); !valid) loaded = core::Err(std::move(valid).error());
  }
  if (!loaded) {
    log->warn("config reload rejected, keeping last-good: {}", loaded.error().to_string());
    return false;
  }
  // The loaded value is moved out here, so nothing after this line may read it.
  handle.swap(std::move(*loaded));
  log->info("config reloaded from {}", core::debug_quoted(path.string()));
  return true;
}

bool reload_pricing(const std::filesystem::path& path, PricingHandle& handle) {
  auto log = core::logger(kTarget);
  auto loaded = PricingTable::load_from_path(path);
  if (!loaded) {
    log->warn("pricing reload rejected, keeping last-good: {}", loaded.error().to_string());
    return false;
  }
  handle.swap(std::move(*loaded));
  log->info("pricing reloaded from {}", core::debug_quoted(path.string()));
  return true;
}

core::Result<ConfigWatcher, WatchError> ConfigWatcher::start(const std::filesystem::path& path,
                                                             ConfigHandle handle,
                                                             EnvLookup start_env) {
  FileWatcher::Options o;
  o.file = path;
  o.thread_name = std::string(kConfigWatchThread);
  // The callback owns its copies of the handle and the environment, so it does not depend on the
  // caller's objects living on. It is mutable because reload_config takes the handle by non-const
  // reference.
  o.on_change = [handle, env = std::move(start_env)](const std::filesystem::path& p) mutable {
    reload_config(p, handle, env);
  };
  // Notifier errors are only logged; they neither reload the file nor touch the handle.
  o.on_errors = [](const std::vector<std::string>& errors) {
    core::logger(kTarget)->error("watcher errors: {}", core::debug_quoted_list(errors));
  };
  auto w = FileWatcher::start(std::move(o));
  // A watcher that can't start hands its error to the caller, and no ConfigWatcher is made.
  if (!w) return core::Err(std::move(w).error());
  return ConfigWatcher(std::move(*w));
}

core::Result<PricingWatcher, WatchError> PricingWatcher::start(const std::filesystem::path& path,
                                                               PricingHandle handle) {
  FileWatcher::Options o;
  o.file = path;
  o.thread_name = std::string(kPricingWatchThread);
  o.on_change = [handle](const std::filesystem::path& p) mutable { reload_pricing(p, handle); };
  o.on_errors = [](const std::vector<std::string>& errors) {
    core::logger(kTarget)->error("pricing watcher errors: {}", core::debug_quoted_list(errors));
  };
  auto w = FileWatcher::start(std::move(o));
  if (!w) return core::Err(std::move(w).error());
  return PricingWatcher(std::move(*w));
}

}  // namespace quillbeck::config
