#include "policy/kill_switch.hpp"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "core/log.hpp"

namespace quillbeck::policy {

namespace {
// The map is swept no sooner than at this size.
constexpr std::size_t kMinSweepAt = 1024;
}  // namespace

struct KillSwitchMap::Shared {
  std::shared_mutex mu;  // guards tokens and sweep_at
  std::unordered_map<core::AgentId, core::CancellationToken> tokens;
  std::size_t sweep_at = kMinSweepAt;

  // Drops the entries of running agents whose token nobody but the map holds. Called with `mu`
  // held for writing: copies are handed out only under `mu`, so a count of one cannot grow
  // meanwhile (it can only fall, which leaves an entry to the next sweep).
  void sweep() {
    const std::size_t before = tokens.size();
    std::erase_if(tokens, [](const auto& entry) {
      return entry.second.use_count() == 1 && !entry.second.is_cancelled();
    });
    if (tokens.size() < before / 2) tokens.rehash(0);  // give the bucket array back too
    sweep_at = std::max(kMinSweepAt, 2 * tokens.size());
  }
};

KillSwitchMap::KillSwitchMap() : shared_(std::make_shared<Shared>()) {}

core::CancellationToken KillSwitchMap::token_for(const core::AgentId& agent) const {
  {
    std::shared_lock lock(shared_->mu);
    if (auto it = shared_->tokens.find(agent); it != shared_->tokens.end()) return it->second;
  }
  std::unique_lock lock(shared_->mu);
  if (auto it = shared_->tokens.find(agent); it != shared_->tokens.end()) return it->second;
  if (shared_->tokens.size() >= shared_->sweep_at) shared_->sweep();
  return shared_->tokens.try_emplace(agent).first->second;
}

void KillSwitchMap::cancel(const core::AgentId& agent, std::string_view reason) const {
  std::shared_lock lock(shared_->mu);
  auto it = shared_->tokens.find(agent);
  if (it == shared_->tokens.end()) return;
  core::logger("quillbeck_policy::kill_switch")
      ->warn("kill switch fired for agent={} reason={}", agent.as_str(), reason);
  it->second.cancel();
}

void KillSwitchMap::release(const core::AgentId& agent) const {
  std::unique_lock lock(shared_->mu);
  auto it = shared_->tokens.find(agent);
  if (it != shared_->tokens.end() && it->second.is_cancelled()) shared_->tokens.erase(it);
}

std::vector<core::AgentId> KillSwitchMap::stopped_agents() const {
  std::shared_lock lock(shared_->mu);
  std::vector<core::AgentId> out;
  for (const auto& [agent, token] : shared_->tokens) {
    if (token.is_cancelled()) out.push_back(agent);
  }
  return out;
}

std::size_t KillSwitchMap::size() const {
  std::shared_lock lock(shared_->mu);
  return shared_->tokens.size();
}

void GlobalKillSignal::set(bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    token_.cancel();
  } else if (token_.is_cancelled()) {
    token_ = core::CancellationToken();
  }
}

core::CancellationToken GlobalKillSignal::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

}  // namespace quillbeck::policy
