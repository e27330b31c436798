#pragma once
// KillSwitchMap: one cancellation token per agent. The proxy takes the agent's token at the start
// of each request, refuses the request when it is already cancelled, and races the live token
// against the upstream call and every chunk of a stream; firing the switch therefore stops the
// agent's running requests as well as its next ones. Separate from the engine's global switch.
//
// A cheap handle: copies share one map. An entry is made on first sight of an agent and kept only
// while its switch is fired or someone (a request of the agent in flight) holds its token: agent
// names come from outside, so entries of agents that are gone are dropped whenever the map has
// doubled since it was last swept, which bounds it by twice what is live. Dropping an entry
// changes nothing anyone can see: the next request of that agent gets a fresh running token, as
// it would have from the entry. All members are safe to call from any thread; none waits on
// anything but the map's own short lock, and none holds it across an await.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/ids.hpp"

namespace quillbeck::policy {

class KillSwitchMap {
 public:
  KillSwitchMap();

  // The agent's token, a fresh running one first when the agent has none. Hold the copy for as
  // long as the agent's request runs: the entry lives while it is held.
  core::CancellationToken token_for(const core::AgentId& agent) const;
  // Fires the agent's switch: logs "kill switch fired for agent={agent} reason={reason}" at WARN
  // and cancels the stored token, which every holder of it sees. An agent without an entry is
  // left alone, silently.
  void cancel(const core::AgentId& agent, std::string_view reason) const;
  // Lets a stopped agent run again: its cancelled entry is dropped, so that its next request
  // gets a fresh token; the old token stays cancelled for whoever holds it. A running agent keeps
  // its token, so requests that took it before stay reachable by a later cancel. An agent
  // without an entry is left alone (it runs already).
  void release(const core::AgentId& agent) const;
  // The agents whose token is cancelled, in no particular order.
  std::vector<core::AgentId> stopped_agents() const;
  // How many entries the map holds now (live, stopped, and gone ones not yet swept).
  std::size_t size() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The policy engine's global kill switch as a token, for waits outside the actor: a held
// request ends when the switch is turned on. Set by the actor whenever its switch changes; safe
// to use from any thread.
class GlobalKillSignal {
 public:
  // On cancels the current token; off after on puts a fresh one in its place.
  void set(bool on);
  // The current token: cancelled while the switch is on.
  core::CancellationToken token() const;

 private:
  mutable std::mutex mu_;  // guards token_
  core::CancellationToken token_;
};

}  // namespace quillbeck::policy
