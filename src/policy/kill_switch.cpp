#include "policy/kill_switch.hpp"

#include <shared_mutex>
#include <unordered_map>

#include "core/log.hpp"

namespace quillbeck::policy {

struct KillSwitchMap::Shared {
  std::shared_mutex mu;  // guards tokens
  std::unordered_map<core::AgentId, core::CancellationToken> tokens;
};

KillSwitchMap::KillSwitchMap() : shared_(std::make_shared<Shared>()) {}

core::CancellationToken KillSwitchMap::token_for(const core::AgentId& agent) const {
  {
    std::shared_lock lock(shared_->mu);
    if (auto it = shared_->tokens.find(agent); it != shared_->tokens.end()) return it->second;
  }
  std::unique_lock lock(shared_->mu);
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
  auto [it, inserted] = shared_->tokens.try_emplace(agent);
  if (!inserted && it->second.is_cancelled()) it->second = core::CancellationToken();
}

std::vector<core::AgentId> KillSwitchMap::stopped_agents() const {
  std::shared_lock lock(shared_->mu);
  std::vector<core::AgentId> out;
  for (const auto& [agent, token] : shared_->tokens) {
    if (token.is_cancelled()) out.push_back(agent);
  }
  return out;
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
