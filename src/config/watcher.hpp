#pragma once
// The watchers of config.toml and pricing.toml: on a change of the file they reload it whole and,
// when the new content is good, swap it into the live handle; bad content logs a warning and the
// last good snapshot stays. Log target: "quillbeck_config::watcher".
//
// Each runs one thread of its own (see FileWatcher); destroying the watcher stops it.
#include <filesystem>

#include "config/file_watcher.hpp"
#include "config/handle.hpp"
#include "config/pricing_handle.hpp"
#include "config/schema.hpp"

namespace quillbeck::config {

// Thread names; Linux keeps 15 bytes of a thread name, so the threads carry the first 15 bytes.
inline constexpr std::string_view kConfigWatchThread = "quillbeck-config-watch";
inline constexpr std::string_view kPricingWatchThread = "quillbeck-pricing-watch";

class ConfigWatcher {
 public:
  // Watches `path` and swaps each good reload into `handle`. A reload reads, parses and
  // validates the file, then applies the environment overrides given by `start_env` (the ones
  // captured at start, see capture_env_overrides) and validates again, as start-up does, so a
  // reload never drops an address or network that an override set.
  [[nodiscard]] static core::Result<ConfigWatcher, WatchError> start(
      const std::filesystem::path& path, ConfigHandle handle, EnvLookup start_env);

  void stop() { watcher_.stop(); }

 private:
  explicit ConfigWatcher(FileWatcher w) : watcher_(std::move(w)) {}
  FileWatcher watcher_;
};

class PricingWatcher {
 public:
  // Watches `path` and swaps each table that loads into `handle`.
  [[nodiscard]] static core::Result<PricingWatcher, WatchError> start(
      const std::filesystem::path& path, PricingHandle handle);

  void stop() { watcher_.stop(); }

 private:
  explicit PricingWatcher(FileWatcher w) : watcher_(std::move(w)) {}
  FileWatcher watcher_;
};

// The reload step of each watcher, run on its thread after a change; exposed for tests.
// Returns true when the handle was swapped.
bool reload_config(const std::filesystem::path& path, ConfigHandle& handle,
                   const EnvLookup& start_env);
bool reload_pricing(const std::filesystem::path& path, PricingHandle& handle);

}  // namespace quillbeck::config
