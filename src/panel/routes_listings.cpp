/*
 * Serves two read-only lists: recent anomaly detections from the audit store and the rate-limit
 * rules from their file. The query and the file read both work through the state's pool. A failing
 * query is logged and answered with 500, while a rules file that does not load gives an empty
 * list.
 */
#include "panel/routes_listings.hpp"

#include "audit/query.hpp"
#include "panel/routes_common.hpp"
#include "policy/ratelimits_file.hpp"

namespace quillbeck::panel::routes {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// With 52 stored detections the answer holds the newest 50.
constexpr std::int64_t kDetectionLimit = 50;

http::Task<http::Response> get_anomalies(AppState state) {
  audit::query::AuditQuery query(state.pool);
  auto rows = co_await query.list_recent_detections(kDetectionLimit);
  if (!rows) {
    core::logger("quillbeck_panel::routes")
        ->error("list_recent_detections: {}", rows.error().to_string());
    co_return http::Response::text(status::internal_server_error, "audit error");
  }
  // Written as records: the keys keep their declared order.
  ordered_json out = ordered_json::array();
  for (const auto& r : *rows) out.push_back(r);
  co_return http::Response::json(status::ok,
                                 out.dump(-1, ' ', false, json::error_handler_t::replace));
}

http::Task<http::Response> get_ratelimits(AppState state) {
  // The job owns a copy of the path and runs on the pool, so reading the file does not block the
  // coroutine's thread.
  auto file_job = [path = *state.ratelimits_path] {
    return policy::RateLimitsFile::load_from_path(path);
  };
  auto file = co_await state.pool.run(std::move(file_job));
  json rows = json::array();
  if (file) {
    for (const auto& rule : file->ratelimit) {
      json row = json::object();
      row["id"] = rule.id;
      // A limit that is not set leaves its key out instead of writing null.
      if (rule.max_requests) row["max_requests"] = *rule.max_requests;
      if (rule.max_tokens) row["max_tokens"] = *rule.max_tokens;
      json scope;
      core::to_json(scope, rule.scope);
      row["scope"] = std::move(scope);
      row["window_secs"] = rule.window_secs;
      rows.push_back(std::move(row));
    }
  }
  co_return ok_json(json{{"rows", std::move(rows)}});
}

}  // namespace

void mount_listings(http::Router& router, const AppState& state) {
  router.get("/api/anomalies", [state](http::Request&) { return get_anomalies(state); });
  router.get("/api/ratelimits", [state](http::Request&) { return get_ratelimits(state); });
}

}  // namespace quillbeck::panel::routes
