#pragma once
// AuthWatcher: keeps the live key store and the policy engine's key-budget caps in step with
// auth.toml while the daemon runs.
//
// After a change of the file (the shared debounced watcher, one thread of its own named
// "quillbeck-auth-watch") the whole file is loaded again. A file that does not load, or one with
// a key budget that does not convert into a cap, is rejected whole with a warning: the last good
// keys and key-budget caps stay, so a key never runs without the budget its file gives it.
// Otherwise the new store is swapped into the handle in one step and the engine gets the new
// key-budget caps (the watcher thread waits for the engine's answer).
//
// The engine's io_context must be running while the watcher is. Destroying the watcher stops it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/keys.hpp"
#include "config/file_watcher.hpp"
#include "core/result.hpp"
#include "policy/actor.hpp"
#include "policy/types.hpp"

namespace quillbeck::daemon {

inline constexpr const char* kAuthWatcherTarget = "quillbeck_daemon::auth_watcher";
inline constexpr std::string_view kAuthWatchThread = "quillbeck-auth-watch";

// A key whose budget does not convert: the key's id and the engine's error.
struct BudgetCapError {
  std::string key_id;
  policy::PolicyError error;
};

// The key-budget caps of a store: one cap per record with a budget, in record order (bearer-token
// keys first), whatever the record's revocation or expiry. The first budget that does not
// convert is the error.
[[nodiscard]] core::Result<std::vector<policy::Cap>, BudgetCapError> key_budget_caps(
    const auth::KeyStore& store);

// The reload step, run on the watcher thread after a change; true when the new keys were taken.
bool reload_auth(const std::filesystem::path& path, const auth::KeyStoreHandle& keys,
                 const policy::PolicyEngine& engine);

class AuthWatcher {
 public:
  [[nodiscard]] static core::Result<AuthWatcher, config::WatchError> start(
      const std::filesystem::path& path, auth::KeyStoreHandle keys, policy::PolicyEngine engine);
  void stop() { watcher_.stop(); }

 private:
  explicit AuthWatcher(config::FileWatcher w) : watcher_(std::move(w)) {}
  config::FileWatcher watcher_;
};

}  // namespace quillbeck::daemon
