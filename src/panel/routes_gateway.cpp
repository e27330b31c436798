/*
 * Shows and replaces the configuration of the running gateway. A read works on a copy of the
 * configuration and adds the live pool states and cache counters. A write passes through body
 * parsing, the administrator check, conversion to a typed configuration and a reload of the
 * gateway, and only then saves the file on the worker pool. A configuration that the gateway
 * refuses therefore never reaches the disk.
 */
#include "panel/routes_gateway.hpp"

#include "gateway/config_write.hpp"
#include "http/json_body.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_common.hpp"

namespace quillbeck::panel::routes {
namespace {

using nlohmann::json;

// The state is taken by value so that the coroutine owns it across suspensions; req is a reference
// and must outlive the task.
http::Task<http::Response> get_gateway(AppState state, http::Request& req) {
  const auto* user = auth_layers::session_user(req);
  gateway::GatewayConfig config = state.gateway->config();
  // Header values can be credentials: only administrators (or a panel without accounts) see them.
  if (user != nullptr && user->role != auth::Role::kAdmin) {
    for (auto& pool : config.pool) {
      for (auto& member : pool.member) {
        // Only the values are emptied, so the header names stay visible. config is a local copy,
        // so the running gateway keeps its headers.
        for (auto& [name, value] : member.headers) value.clear();
      }
    }
  }
  json pools = json::array();
  for (const auto& p : state.gateway->pools_status()) {
    json members = json::array();
    for (const auto& m : p.members) {
      members.push_back(json{{"base_url", m.base_url}, {"state", m.state}, {"weight", m.weight}});
    }
    pools.push_back(json{{"members", std::move(members)}, {"name", p.name}, {"wire", p.wire}});
  }
  // Stays null when the gateway reports no counters, so the key is present either way.
  json stats = nullptr;
  if (auto s = state.gateway->cache_stats()) {
    stats = json{{"entries", s->entries},
                 {"hit_rate", s->hit_rate},
                 {"hits", s->hits},
                 {"misses", s->misses}};
  }
  co_return ok_json(json{{"cache_stats", std::move(stats)},
                         {"config", gateway::gateway_to_json(config)},
                         {"pools_status", std::move(pools)}});
}

http::Task<http::Response> put_gateway(AppState state, http::Request& req) {
  auto body = co_await http::json_body(req);
  if (!body) co_return std::move(body).error();
  if (auto c = authz::require_admin(auth_layers::session_user(req)); !c) {
    co_return std::move(c).error();
  }
  auto config = gateway::GatewayConfig::from_json(*body);
  if (!config) {
    co_return detail_error(status::bad_request, "invalid_gateway", config.error().to_string());
  }
  // The configuration is not moved here because the write job below still needs it.
  if (auto r = state.gateway->reload(*config); !r) {
    co_return detail_error(status::bad_request, "invalid_gateway",
                           "validation: " + r.error().message());
  }
  // Replaced through a temporary file and a rename under the file's edit lock, so the gateway's
  // watcher never reads a half-written file.
  auto written_job = [path = state.gateway_path, cfg = std::move(*config)] {
    return gateway::write_gateway_toml(path, cfg);
  };
  auto written = co_await state.pool.run(std::move(written_job));
  // A 500, unlike the 400s above, because the configuration itself was already accepted.
  if (!written) {
    co_return detail_error(status::internal_server_error, "write_failed",
                           written.error().to_string());
  }
  co_return ok_json(json{{"ok", true}});
}

}  // namespace

void mount_gateway(http::Router& router, const AppState& state) {
  router.get("/api/gateway", [state](http::Request& req) { return get_gateway(state, req); });
  router.put("/api/gateway", [state](http::Request& req) { return put_gateway(state, req); });
}

}  // namespace quillbeck::panel::routes
