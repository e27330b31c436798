#pragma once
// AppState: the one record of shared handles that every guard and handler of the panel uses.
// Copying it copies handles only (reference counts; the gateway path is an owned copy). Built
// once by the daemon wiring before the router and never changed afterwards; everything mutable
// lives behind the handles' own locks, so a copy may be used from any thread.
#include <filesystem>
#include <memory>
#include <string>

#include "auth/ratelimit.hpp"
#include "auth/sessions.hpp"
#include "auth/teams.hpp"
#include "auth/users.hpp"
#include "config/handle.hpp"
#include "events/panel_event.hpp"
#include "gateway/state.hpp"
#include "oidc/flow_store.hpp"
#include "panel/bootstrap.hpp"
#include "panel/csrf.hpp"
#include "panel/setup_gate.hpp"
#include "policy/actor.hpp"
#include "policy/kill_switch.hpp"
#include "store/pool.hpp"

namespace quillbeck::panel {

using SharedPath = std::shared_ptr<const std::filesystem::path>;

struct AppState {
  config::ConfigHandle config;  // a fresh snapshot per request
  policy::PolicyEngine policy;
  store::Pool pool;
  events::PanelEventSender events;
  std::shared_ptr<CsrfStore> csrf;
  policy::KillSwitchMap kill_switches;
  SharedPath caps_path;
  SharedPath ratelimits_path;
  SharedPath config_path;
  SharedPath labels_path;
  SharedPath auth_path;
  auth::UserStore users;
  auth::TeamStore teams;
  auth::SessionStore sessions;  // lifetime from auth.session_ttl_secs at start
  std::shared_ptr<auth::ratelimit::RateLimiter> login_limiter;
  std::shared_ptr<const std::string> session_secret;  // 32 bytes; signs the session cookie
  std::shared_ptr<BootstrapToken> bootstrap;
  std::shared_ptr<gateway::GatewayState> gateway;
  std::filesystem::path gateway_path;
  std::shared_ptr<oidc::OidcFlowStore> oidc_flows;  // lifetime csrf_ttl_secs, like the CSRF store
  std::shared_ptr<SetupGate> setup_gate;            // one first-run setup at a time
  // PEM trust anchors for the test alert's SMTP relay in place of the system's. Never read from
  // a setting: the daemon leaves it null; tests set it for a relay with a certificate of their own.
  SharedPath alert_ca_file;
};

}  // namespace quillbeck::panel
