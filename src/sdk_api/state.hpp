#pragma once
// SdkApiState: the shared handles every SDK route works with. Built once by the wiring, held by
// the router behind a shared pointer and read (never changed) by every request, so requests of
// any connection may use it at once. Handles that a test or a build may leave out are optional;
// a route that needs an absent one answers as if the service behind it were unavailable.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "alerts/dispatcher.hpp"
#include "anomaly/detector.hpp"
#include "audit/writer.hpp"
#include "auth/keys.hpp"
#include "auth/sessions.hpp"
#include "auth/users.hpp"
#include "config/pricing_handle.hpp"
#include "core/time.hpp"
#include "events/panel_event.hpp"
#include "policy/actor.hpp"
#include "policy/ratelimit.hpp"
#include "reconcile/payment_events.hpp"
#include "store/pool.hpp"

namespace quillbeck::sdk_api {

// The log target of the SDK API's lines.
inline constexpr const char* kLogTarget = "quillbeck_sdk_api";

// The daemon's own version, as the about and health routes report it.
inline constexpr const char* kDaemonVersion = "0.1.1";

// Whether the last offer to the audit queue was refused, so that a burst of refusals is logged
// once. Shared by every request; an atomic flag, safe from any thread.
struct AuditBackpressure {
  std::atomic<bool> refusing{false};
};

struct SdkApiState {
  std::optional<policy::PolicyEngine> policy;
  std::optional<audit::AuditWriterHandle> audit;
  std::optional<auth::KeyStoreHandle> keys;
  std::optional<config::PricingHandle> pricing;
  std::string stripe_webhook_secret;  // empty: no secret configured, every delivery refused
  std::optional<reconcile::PaymentEventSender> stripe_events;
  bool fail_open = true;
  std::optional<auth::UserStore> users;
  std::optional<auth::SessionStore> sessions;
  std::size_t min_password_len = 12;
  std::optional<store::Pool> pool;
  events::PanelEventSender events;
  std::shared_ptr<alerts::AlertDispatcher> alerts;
  std::shared_ptr<anomaly::AnomalyDetector> anomaly;
  std::shared_ptr<policy::RateLimiter> rate_limiter;

  // Where "now" comes from (key expiry, stored times, webhook timestamps); tests inject one.
  const core::Clock* clock = &core::SystemClock::instance();
  // How often a held approval request reads its row; 100 ms in the daemon.
  std::chrono::milliseconds approval_poll_interval{100};
  // The health probe's time limit.
  std::chrono::milliseconds health_timeout{200};

  std::shared_ptr<AuditBackpressure> audit_backpressure = std::make_shared<AuditBackpressure>();
};

using SharedState = std::shared_ptr<const SdkApiState>;

}  // namespace quillbeck::sdk_api
