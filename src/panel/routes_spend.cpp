/*
 * Answers the spend GET requests, in JSON except for the CSV export. The query string and the
 * session user become a start time, a row limit and a team scope; one AuditQuery operation runs
 * with them and its result is serialised. A query string that does not decode is refused before
 * the database is asked, and a failed operation becomes audit_error under that operation's name.
 * The handlers keep a copy of state.pool, not a reference to state.
 */
#include "panel/routes_spend.hpp"

#include <utility>

#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_query.hpp"

namespace quillbeck::panel::routes {

namespace {

using audit::query::AuditQuery;
using audit::query::TeamScope;
using http::Request;
using http::Response;
using http::Task;
namespace bhttp = http::bhttp;

struct Frame {
  core::UtcTime since;
  std::int64_t limit = 0;
  TeamScope scope;
};

// Decodes the window of a request; the error is the framework's 400.
core::Result<Frame, Response> frame_of(const Request& req, std::int64_t default_limit) {
  auto q = since_query(req);
  if (!q) return core::Err{std::move(q).error()};
  // The default applies only when the query has no limit: limit=0 on per_agent passes 0, not 50.
  // The scope comes from the session user, so no query parameter can widen it.
  return Frame{since_from(q->since_minutes, core::now_utc()), q->limit.value_or(default_limit),
               authz::spend_scope(auth_layers::session_user(req))};
}

// A top list: {"rows": [...]} from one list operation of AuditQuery.
template <class Op>
http::Handler top_list(const AppState& state, std::string op_name, std::int64_t default_limit,
                       Op op) {
  // The captures live in the lambda object, not in the coroutine frame, so the stored handler must
  // outlive every task it starts.
  return [pool = state.pool, op_name = std::move(op_name), default_limit,
          op](Request& req) -> Task<Response> {
    auto f = frame_of(req, default_limit);
    if (!f) co_return std::move(f).error();
    // q and f are named locals because op takes both by reference and its task may still use them
    // while suspended.
    AuditQuery q(pool);
    auto rows = co_await op(q, *f);
    if (!rows) co_return audit_error(op_name, rows.error().to_string());
    co_return json_ok(nlohmann::json{{"rows", *rows}});
  };
}

// An absent value gives an empty cell, which keeps it distinct from a stored 0, written as "0".
std::string opt_int(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}

}  // namespace

// The header and the concatenation below list the columns separately, so a change to one needs the
// same change in the other. Numbers bypass csv_field, whose guard would turn -4 into '-4.
std::string export_csv_text(const std::vector<audit::query::ExportRow>& rows) {
  std::string out =
      "ts,agent_id,provider,model,decision,outcome,input_tokens,output_tokens,"
      "estimated_cost_cents,actual_cost_cents\n";
  for (const auto& r : rows) {
    out += csv_field(r.ts) + ',' + csv_field(r.agent_id) + ',' + csv_field(r.provider) + ',' +
           csv_field(r.model.value_or("")) + ',' + csv_field(r.decision) + ',' +
           csv_field(r.outcome) + ',' + opt_int(r.input_tokens) + ',' + opt_int(r.output_tokens) +
           ',' + std::to_string(r.estimated_cost_cents) + ',' + opt_int(r.actual_cost_cents) + '\n';
  }
  return out;
}

void mount_spend_routes(http::Router& router, const AppState& state) {
  router.get("/api/spend/period_total", [pool = state.pool](Request& req) -> Task<Response> {
    // The 0 is never used, since period_total takes no limit. A malformed limit is still refused,
    // because frame_of decodes the whole query.
    auto f = frame_of(req, 0);
    if (!f) co_return std::move(f).error();
    // The temporary AuditQuery lives until the end of the full expression, and so through the
    // co_await.
    auto total = co_await AuditQuery(pool).period_total(f->since, f->scope);
    if (!total) co_return audit_error("period_total", total.error().to_string());
    co_return json_ok(nlohmann::json{{"total_cents", *total}});
  });
  router.get("/api/spend/per_agent",
             top_list(state, "per_agent", 50, [](const AuditQuery& q, const Frame& f) {
               return q.per_agent(f.since, f.limit, f.scope);
             }));
  router.get("/api/spend/per_app",
             top_list(state, "per_app", 50, [](const AuditQuery& q, const Frame& f) {
               return q.per_app(f.since, f.limit, f.scope);
             }));
  // The path says by_model but the error label says per_model, after the operation that runs; the
  // next two routes differ in the same way.
  router.get("/api/spend/by_model",
             top_list(state, "per_model", 50, [](const AuditQuery& q, const Frame& f) {
               return q.per_model(f.since, f.limit, f.scope);
             }));
  router.get("/api/spend/by_provider",
             top_list(state, "per_provider", 50, [](const AuditQuery& q, const Frame& f) {
               return q.per_provider(f.since, f.limit, f.scope);
             }));
  router.get("/api/spend/by_key",
             top_list(state, "per_key", 50, [](const AuditQuery& q, const Frame& f) {
               return q.per_key(f.since, f.limit, f.scope);
             }));
  // The series takes no limit, so its 0 has no effect, whereas a 0 reaching the lists above would
  // empty them.
  router.get("/api/spend/series",
             top_list(state, "period_series", 0, [](const AuditQuery& q, const Frame& f) {
               return q.period_series(f.since, f.scope);
             }));
  router.get("/api/spend/recent",
             top_list(state, "recent_non_allowed", 200, [](const AuditQuery& q, const Frame& f) {
               return q.recent_non_allowed(f.since, f.limit, f.scope);
             }));
  // Answers the statistics object itself, with no "rows" wrapper; the latency route does the same.
  router.get("/api/spend/outcomes", [pool = state.pool](Request& req) -> Task<Response> {
    auto f = frame_of(req, 0);
    if (!f) co_return std::move(f).error();
    auto stats = co_await AuditQuery(pool).outcome_stats(f->since, f->scope);
    if (!stats) co_return audit_error("outcome_stats", stats.error().to_string());
    co_return json_ok(nlohmann::json(*stats));
  });
  router.get("/api/spend/latency", [pool = state.pool](Request& req) -> Task<Response> {
    auto f = frame_of(req, 0);
    if (!f) co_return std::move(f).error();
    auto lat = co_await AuditQuery(pool).latency_percentiles(f->since, f->scope);
    if (!lat) co_return audit_error("latency_percentiles", lat.error().to_string());
    co_return json_ok(nlohmann::json(*lat));
  });
  router.get("/api/spend/events", [pool = state.pool](Request& req) -> Task<Response> {
    // This route also takes filters, so it has its own decoder and builds the start time, limit
    // and scope that frame_of supplies elsewhere.
    auto q = events_query(req);
    if (!q) co_return std::move(q).error();
    const auto scope = authz::spend_scope(auth_layers::session_user(req));
    auto rows = co_await AuditQuery(pool).events_filtered(
        since_from(q->since_minutes, core::now_utc()), q->filter, q->limit.value_or(200), scope);
    if (!rows) co_return audit_error("events_filtered", rows.error().to_string());
    co_return json_ok(nlohmann::json{{"rows", *rows}});
  });
  router.get("/api/spend/export.csv", [pool = state.pool](Request& req) -> Task<Response> {
    // Without a limit in the query the export asks for at most 10000 rows, against 200 for the
    // event list.
    auto f = frame_of(req, 10000);
    if (!f) co_return std::move(f).error();
    auto rows = co_await AuditQuery(pool).export_rows(f->since, f->limit, f->scope);
    if (!rows) co_return audit_error("export_rows", rows.error().to_string());
    Response resp(bhttp::status::ok);
    // The whole file is built in memory before the response is returned, so a large limit costs
    // memory in proportion.
    resp.message.body() = export_csv_text(*rows);
    (void)resp.set(bhttp::field::content_type, "text/csv; charset=utf-8");
    (void)resp.set(bhttp::field::content_disposition,
                   "attachment; filename=\"quillbeck-events.csv\"");
    co_return resp;
  });
}

}  // namespace quillbeck::panel::routes
