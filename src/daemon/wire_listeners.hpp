#pragma once
// The second half of the service wiring: the panel's shared parts, the panel and proxy
// listeners, session pruning and retention, alert transports, the anomaly tick, the bearer tokens
// and the request key store with its watcher, the SDK socket, the optional MCP and metrics
// servers, and the status file.
//
// The panel, proxy, SDK, MCP and metrics servers are started by one function each
// (start_panel, start_proxy, start_sdk, start_mcp, start_metrics), the places where their
// components plug in; the addresses, binds, logging and teardown around them are the wiring's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/dispatcher.hpp"
#include "auth/keys.hpp"
#include "auth/ratelimit.hpp"
#include "core/result.hpp"
#include "daemon/auth_watcher.hpp"
#include "daemon/task.hpp"
#include "daemon/wire_services.hpp"
#include "events/panel_event.hpp"
#include "http/connection_budget.hpp"
#include "policy/kill_switch.hpp"

namespace quillbeck::daemon::wire {

// A server the wiring started, as the teardown sees it.
struct ServerHandle {
  std::function<void()> stop = [] {};  // ends accepting
  JoinableTask task = JoinableTask::finished();
};

// The proxy's settings for the provider's token-counting endpoint.
struct TokenCountSettings {
  std::string base;     // usage_base of [providers.anthropic], else the public API address
  std::string api_key;  // ANTHROPIC_API_KEY, or empty
  std::chrono::milliseconds timeout{50};
};

struct Listeners {
  // The connections every listener draws from, sized from the open-file limit.
  std::shared_ptr<http::ConnectionBudget> budget;
  // Step 18: the parts the panel shares with the other listeners.
  std::shared_ptr<auth::ratelimit::RateLimiter> login_limiter;
  events::PanelEventSender events;
  policy::KillSwitchMap kill_switches;

  std::uint16_t panel_port = 0;
  ServerHandle panel;
  std::uint16_t proxy_port = 0;
  TokenCountSettings token_count;
  std::shared_ptr<alerts::AlertDispatcher> dispatcher;
  core::CancellationToken anomaly_stop;
  JoinableTask anomaly_tick = JoinableTask::finished();
  ServerHandle proxy;

  std::string primary_bearer;
  std::optional<auth::KeyStoreHandle> keys;
  std::optional<AuthWatcher> auth_watcher;

  std::filesystem::path sdk_socket;
  core::CancellationToken sdk_stop;
  ServerHandle sdk;
  bool sdk_bound = false;  // the SDK server has bound its socket
};

// 127.0.0.0/8 or ::1.
bool is_loopback(const boost::asio::ip::tcp::endpoint& ep);

// The SDK socket's path: `configured` with a leading `~` expanded; a relative result is taken
// under the data directory.
std::filesystem::path sdk_socket_path(const std::string& configured,
                                      const std::filesystem::path& dir);

// Steps 18 to 32, in order, into `l`. The first fatal error is returned with its context texts.
boost::asio::awaitable<StartupResult> start_listeners(Services& s, Listeners& l);

}  // namespace quillbeck::daemon::wire
