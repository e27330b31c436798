/*
 * Reloads the caps and rate limit files when they change. Each start function sets up a
 * FileWatcher whose change callback calls the matching reload function, and that function loads
 * the file and passes the result on only if loading succeeded. A failed reload is logged and
 * returns false before anything is replaced.
 */
#include "policy/watchers.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "policy/caps_file.hpp"

namespace quillbeck::policy {

namespace {

// The tests capture log lines by these exact names, so change both together.
constexpr const char* kCapsTarget = "quillbeck_policy::caps_watcher";
constexpr const char* kRateLimitsTarget = "quillbeck_policy::ratelimits_watcher";

}  // namespace

bool reload_caps(const std::filesystem::path& path, const PolicyEngine& engine) {
  auto log = core::logger(kCapsTarget);
  auto loaded = CapsFile::load_from_path(path);
  if (!loaded) {
    log->warn("caps reload rejected, keeping last-good: {}", loaded.error().to_string());
    return false;
  }
  // Taken before the move below, after which the vector's size can no longer be relied on.
  const std::size_t count = loaded->cap.size();
  // A well-formed file can still fail here, for example when the engine's mailbox is closed, so
  // the success line is logged only after this call.
  if (auto r = engine.replace_file_caps_blocking(std::move(loaded->cap)); !r) {
    log->warn("caps reload: replace_state failed: {}", r.error().to_string());
    return false;
  }
  log->info("caps reloaded from {} count={}", core::debug_quoted(path.string()), count);
  return true;
}

bool reload_rate_limits(const std::filesystem::path& path, RateLimiter& limiter) {
  auto log = core::logger(kRateLimitsTarget);
  auto loaded = RateLimitsFile::load_from_path(path);
  if (!loaded) {
    log->warn("rate limits reload rejected, keeping last-good: {}", loaded.error().to_string());
    return false;
  }
  const std::size_t count = loaded->ratelimit.size();
  // No result is checked here, so once the file has loaded the reload counts as applied.
  limiter.replace_rules(std::move(loaded->ratelimit));
  log->info("rate limits reloaded from {} count={}", core::debug_quoted(path.string()), count);
  return true;
}

core::Result<CapsWatcher, config::WatchError> CapsWatcher::start(const std::filesystem::path& path,
                                                                 PolicyEngine engine) {
  config::FileWatcher::Options o;
  o.file = path;
  o.thread_name = std::string(kCapsWatchThread);
  // The callback holds its own copy of the engine handle, so it does not depend on the caller's
  // object. The returned bool is dropped; the outcome shows only in the log.
  o.on_change = [engine](const std::filesystem::path& p) { reload_caps(p, engine); };
  o.on_errors = [](const std::vector<std::string>& errors) {
    core::logger(kCapsTarget)->error("caps watcher errors: {}", core::debug_quoted_list(errors));
  };
  auto w = config::FileWatcher::start(std::move(o));
  if (!w) return core::Err(std::move(w).error());
  return CapsWatcher(std::move(*w));
}

core::Result<RateLimitsWatcher, config::WatchError> RateLimitsWatcher::start(
    const std::filesystem::path& path, std::shared_ptr<RateLimiter> limiter) {
  config::FileWatcher::Options o;
  o.file = path;
  o.thread_name = std::string(kRateLimitsWatchThread);
  // The captured shared_ptr keeps the limiter alive for as long as the callback exists.
  o.on_change = [limiter](const std::filesystem::path& p) { reload_rate_limits(p, *limiter); };
  o.on_errors = [](const std::vector<std::string>& errors) {
    core::logger(kRateLimitsTarget)
        ->error("ratelimits watcher errors: {}", core::debug_quoted_list(errors));
  };
  auto w = config::FileWatcher::start(std::move(o));
  if (!w) return core::Err(std::move(w).error());
  return RateLimitsWatcher(std::move(*w));
}

}  // namespace quillbeck::policy
