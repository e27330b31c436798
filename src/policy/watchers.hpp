#pragma once
// The watchers of caps.toml and ratelimits.toml, on the shared debounced file watcher: after a
// change of the file each reloads it whole and, when it loads, hands the result to the engine or
// the rate limiter; a file that does not load logs a warning and the last good state stays in
// force. A missing file is an empty one. Neither loads the file at start: the state in force at
// first is the one the daemon loaded at start-up.
//
// Each runs one thread of its own (see config::FileWatcher); destroying the watcher stops it.
#include <filesystem>
#include <memory>
#include <string_view>

#include "config/file_watcher.hpp"
#include "core/result.hpp"
#include "policy/actor.hpp"
#include "policy/ratelimit.hpp"

namespace quillbeck::policy {

inline constexpr std::string_view kCapsWatchThread = "quillbeck-caps-watch";
inline constexpr std::string_view kRateLimitsWatchThread = "quillbeck-ratelimits-watch";

class CapsWatcher {
 public:
  // Hands each good reload to the engine as its new file caps, waiting (without a time limit)
  // for room in the mailbox and for the answer. The global kill switch is left as it stands.
  // The engine's io_context must be running while the watcher is.
  [[nodiscard]] static core::Result<CapsWatcher, config::WatchError> start(
      const std::filesystem::path& path, PolicyEngine engine);
  void stop() { watcher_.stop(); }

 private:
  explicit CapsWatcher(config::FileWatcher w) : watcher_(std::move(w)) {}
  config::FileWatcher watcher_;
};

class RateLimitsWatcher {
 public:
  // Replaces the limiter's rules with each good reload.
  [[nodiscard]] static core::Result<RateLimitsWatcher, config::WatchError> start(
      const std::filesystem::path& path, std::shared_ptr<RateLimiter> limiter);
  void stop() { watcher_.stop(); }

 private:
  explicit RateLimitsWatcher(config::FileWatcher w) : watcher_(std::move(w)) {}
  config::FileWatcher watcher_;
};

// The reload steps, run on the watcher threads; exposed for tests. True when applied.
bool reload_caps(const std::filesystem::path& path, const PolicyEngine& engine);
bool reload_rate_limits(const std::filesystem::path& path, RateLimiter& limiter);

}  // namespace quillbeck::policy
