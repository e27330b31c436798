#pragma once
// ProxyState: what the proxy's routes share, built once by the daemon's wiring. Every member is
// plain data or a handle to a live object that synchronises itself (the policy actor's mailbox,
// the gateway, the rate limiter, the anomaly detector, the team resolver, the audit queue), so
// one state is read by every request at once without a lock of its own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "alerts/dispatcher.hpp"
#include "anomaly/detector.hpp"
#include "audit/team_resolver.hpp"
#include "config/pricing_handle.hpp"
#include "core/time.hpp"
#include "http/browser_guard.hpp"
#include "policy/actor.hpp"
#include "policy/kill_switch.hpp"
#include "policy/ratelimit.hpp"
#include "proxy/anthropic_count.hpp"
#include "proxy/forward.hpp"
#include "store/blocking_pool.hpp"
#include "store/pool.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillbeck::proxy {

struct ProxyState {
  // The policy actor; absent, every evaluation counts as unreachable.
  std::optional<policy::PolicyEngine> policy;
  policy::KillSwitchMap kill_switches;
  std::optional<config::PricingHandle> pricing;  // absent: nothing is priced
  std::optional<store::Pool> db;                 // approval and anomaly rows
  // How long an inline approval hold waits, and how long its approval row lives.
  std::chrono::seconds approval_hold{300};
  tokenizer::TokenizerHandle tokenizer;
  CountConfig count_cfg;
  std::shared_ptr<alerts::AlertDispatcher> alerts;
  std::shared_ptr<anomaly::AnomalyDetector> anomaly;
  bool policy_fail_open = true;  // [fail_open] proxy_on_policy_unavailable
  std::shared_ptr<audit::AgentTeamResolver> team_resolver;
  std::shared_ptr<policy::RateLimiter> rate_limiter;

  // Forwarding's handles: the provider bases, the gateway, the audit queue and the live events
  // (the gate writes its own rows and events through the same ones).
  ForwardDeps forward;

  // Where large bodies are read and counted, off the I/O threads; absent: in place.
  std::shared_ptr<store::BlockingPool> cpu;
  // The Host values the listener answers (checked on a loopback bind; the default checks none).
  http::HostRule names;
  // "http://127.0.0.1:4747": the panel address that appeal links point at.
  std::string panel_base = "http://127.0.0.1:4747";
  // Wall-clock time of approval rows, and how often a hold reads its row (tests shorten both).
  const core::Clock* clock = &core::SystemClock::instance();
  std::chrono::milliseconds approval_poll{100};
};

}  // namespace quillbeck::proxy
