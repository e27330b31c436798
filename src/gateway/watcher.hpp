#pragma once
// The watcher of gateway.toml: after a change of the file it loads it afresh and hands it to
// GatewayState::reload; a file that fails to load or validate is logged and the running gateway
// stays as it was. A deleted file loads as the empty configuration. The response cache and the
// health probes are never rebuilt by a reload. Log target: "quillbeck_gateway::watcher".
//
// Runs one thread of its own ("quillbeck-gateway-watch", see config::FileWatcher). The daemon
// keeps the handle for the life of the process; destroying it stops the thread.
#include <filesystem>
#include <memory>
#include <string_view>

#include "config/file_watcher.hpp"
#include "gateway/state.hpp"

namespace quillbeck::gateway {

inline constexpr std::string_view kGatewayWatchThread = "quillbeck-gateway-watch";

class GatewayWatcher {
 public:
  [[nodiscard]] static core::Result<GatewayWatcher, config::WatchError> start(
      const std::filesystem::path& path, std::shared_ptr<GatewayState> state);

  void stop() { watcher_.stop(); }

 private:
  explicit GatewayWatcher(config::FileWatcher w) : watcher_(std::move(w)) {}
  config::FileWatcher watcher_;
};

// The reload step, run on the watcher thread after a change; true when the state took the file.
bool reload_gateway(const std::filesystem::path& path, GatewayState& state);

}  // namespace quillbeck::gateway
