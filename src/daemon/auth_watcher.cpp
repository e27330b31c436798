/*
 * Turns a change of auth.toml into new live state. The watcher's callback calls reload_auth, which
 * loads the file into a store of its own and converts that store's budgets through key_budget_caps
 * before it touches anything shared. Both steps that can reject the file therefore come ahead of
 * the swap, and a rejected file has nothing to undo.
 */
#include "daemon/auth_watcher.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "policy/key_caps.hpp"

namespace quillbeck::daemon {

core::Result<std::vector<policy::Cap>, BudgetCapError> key_budget_caps(
    const auth::KeyStore& store) {
  std::vector<policy::Cap> caps;
  for (const auto& record : store.records()) {
    // A record without a budget adds no cap, so the list can be shorter than the store and is
    // empty when no key has a budget.
    if (!record.budget) continue;
    const auto& b = *record.budget;
    auto cap = policy::key_budget_cap(record.id, b.period, b.limit_cents, b.action);
    if (!cap) return core::Err(BudgetCapError{record.id, std::move(cap).error()});
    caps.push_back(std::move(*cap));
  }
  return caps;
}

bool reload_auth(const std::filesystem::path& path, const auth::KeyStoreHandle& keys,
                 const policy::PolicyEngine& engine) {
  auto log = core::logger(kAuthWatcherTarget);
  auto loaded = auth::KeyStore::load_from_path(path);
  if (!loaded) {
    log->warn("auth reload rejected, keeping last-good: {}", loaded.error().to_string());
    return false;
  }
  // A budget that does not convert rejects the whole file: swapping in its keys while the old
  // caps stay would let a new key spend without any budget.
  auto caps = key_budget_caps(*loaded);
  if (!caps) {
    log->warn("invalid [key.budget] for '{}', keeping last-good budgets: {}", caps.error().key_id,
              caps.error().error.to_string());
    return false;
  }
  // Counted before the swap, because the store is moved from there and its records can't be relied
  // on afterwards.
  const std::size_t count = loaded->records().size();
  // The swap goes through a copy of the const handle; copies share one store, so holders of the
  // other copies see the new keys too.
  auth::KeyStoreHandle target = keys;
  target.swap(std::move(*loaded));
  log->info("auth.toml reloaded, key store swapped keys={}", count);
  if (auto r = engine.replace_budget_caps_blocking(std::move(*caps)); !r) {
    log->warn("auth reload: replace_budget_caps failed: {}", r.error().to_string());
  }
  return true;
}

core::Result<AuthWatcher, config::WatchError> AuthWatcher::start(const std::filesystem::path& path,
                                                                 auth::KeyStoreHandle keys,
                                                                 policy::PolicyEngine engine) {
  config::FileWatcher::Options o;
  o.file = path;
  o.thread_name = std::string(kAuthWatchThread);
  // The callback owns copies of the handle and the engine because it runs on the watcher thread
  // after start has returned.
  o.on_change = [keys, engine](const std::filesystem::path& p) { reload_auth(p, keys, engine); };
  o.on_errors = [](const std::vector<std::string>& errors) {
    core::logger(kAuthWatcherTarget)
        ->error("auth watcher errors: {}", core::debug_quoted_list(errors));
  };
  auto w = config::FileWatcher::start(std::move(o));
  if (!w) return core::Err(std::move(w).error());
  return AuthWatcher(std::move(*w));
}

}  // namespace quillbeck::daemon
