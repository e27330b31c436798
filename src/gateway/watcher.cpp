/*
 * Connects a file watcher to the gateway state: a reported change runs one load-then-apply step,
 * and the callback's shared pointer keeps the state alive for as long as the callback exists.
 * Loading and applying share one error type, so either failure ends in the same warning and a
 * false result.
 */
#include "gateway/watcher.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace quillbeck::gateway {
namespace {

constexpr const char* kTarget = "quillbeck_gateway::watcher";

}  // namespace

bool reload_gateway(const std::filesystem::path& path, GatewayState& state) {
  auto log = core::logger(kTarget);
  auto loaded = GatewayConfig::load_from_path(path);
  // The state is asked to reload only when the load succeeded; a load error goes straight into the
  // result and leaves the state untouched.
  core::Result<void, GatewayConfigError> applied =
      loaded ? state.reload(std::move(*loaded)) : core::Err(std::move(loaded).error());
  if (!applied) {
    log->warn("gateway reload rejected, keeping last-good: {}", applied.error().to_string());
    return false;
  }
  log->info("gateway config reloaded from {}", core::debug_quoted(path.string()));
  return true;
}

core::Result<GatewayWatcher, config::WatchError> GatewayWatcher::start(
    const std::filesystem::path& path, std::shared_ptr<GatewayState> state) {
  config::FileWatcher::Options o;
  o.file = path;
  o.thread_name = std::string(kGatewayWatchThread);
  o.on_change = [state = std::move(state)](const std::filesystem::path& p) {
    reload_gateway(p, *state);
  };
  o.on_errors = [](const std::vector<std::string>& errors) {
    core::logger(kTarget)->error("gateway watcher errors: {}", core::debug_quoted_list(errors));
  };
  auto w = config::FileWatcher::start(std::move(o));
  if (!w) return core::Err(std::move(w).error());
  return GatewayWatcher(std::move(*w));
}

}  // namespace quillbeck::gateway
