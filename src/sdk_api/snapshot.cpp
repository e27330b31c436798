// GET /v1/policy/snapshot, /v1/policy/forecast and /v1/pricing/lookup: where an agent stands
// before it spends. Read-only.
#include "core/text.hpp"
#include "http/extract.hpp"
#include "policy/forecast.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;

namespace {

// A missing engine and a failed snapshot both become nullopt, so the callers have one case to
// answer with 503.
Task<std::optional<policy::SerializableSnapshot>> engine_snapshot(const SdkApiState& state) {
  if (!state.policy) co_return std::nullopt;
  auto snap = co_await state.policy->snapshot();
  if (!snap) co_return std::nullopt;
  co_return std::move(*snap);
}

}  // namespace

// The key is checked before the engine is asked, so a caller without one gets 401 even when the
// engine is down.
Task<http::Response> policy_snapshot(const SdkApiState& state, http::Request& req) {
  if (!resolve_key(req.headers(), state)) co_return unauthorized();
  auto snap = co_await engine_snapshot(state);
  if (!snap) co_return json_error(bhttp::status::service_unavailable, "policy_unavailable");
  // ordered_json keeps the members in the order the snapshot's conversion writes them; the plain
  // json of the other answers would sort them by name.
  nlohmann::ordered_json out = *snap;
  co_return json_answer(bhttp::status::ok, out);
}

// Gives one row per cap, in snapshot order and computed from that single snapshot. Without caps,
// rows is an empty array and not absent.
Task<http::Response> policy_forecast(const SdkApiState& state, http::Request& req) {
  if (!resolve_key(req.headers(), state)) co_return unauthorized();
  auto snap = co_await engine_snapshot(state);
  if (!snap) co_return json_error(bhttp::status::service_unavailable, "policy_unavailable");
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& cap : snap->caps) {
    rows.push_back(policy::forecast_cap_calendar(cap.id, cap.period, cap.limit_cents,
                                                 cap.used_cents, cap.remaining_cents,
                                                 cap.secs_until_reset));
  }
  nlohmann::json out = nlohmann::json::object();
  out["rows"] = std::move(rows);
  co_return json_answer(bhttp::status::ok, out);
}

// The order of refusals is fixed: a query that cannot be decoded gives 400 even without a key,
// then comes the 401, and only then the check for missing parameters. An unknown model and a state
// without a price table share one 404 answer.
Task<http::Response> pricing_lookup(const SdkApiState& state, http::Request& req) {
  auto query = http::query_params(req, http::RepeatedKeys::kAllow);
  if (!query) co_return std::move(query).error();
  for (const auto& [k, v] : query->items()) {
    // Percent-decoding can yield arbitrary bytes: %FF becomes a single byte that is not UTF-8.
    // Names are checked as well as values, including parameters this route ignores.
    if (!core::is_valid_utf8(k) || !core::is_valid_utf8(v)) {
      co_return http::query_refusal("invalid UTF-8 in the query string");
    }
  }
  if (!resolve_key(req.headers(), state)) co_return unauthorized();
  // With a repeated key the last value counts, as in a map built from the pairs in order.
  std::optional<std::string> provider, model;
  // Later pairs overwrite earlier ones, so model=a&model=b looks up b.
  for (const auto& [k, v] : query->items()) {
    if (k == "provider") provider = v;
    if (k == "model") model = v;
  }
  if (!provider || !model) {
    co_return json_error(bhttp::status::bad_request, "missing_provider_or_model");
  }
  if (!state.pricing) co_return json_error(bhttp::status::not_found, "unknown_model");
  // row points into this table, so table has to stay in scope until the answer is built.
  const auto table = state.pricing->snapshot();
  const config::ModelPrice* row = table->lookup(*provider, *model);
  if (!row) co_return json_error(bhttp::status::not_found, "unknown_model");
  nlohmann::json out = nlohmann::json::object();
  // The cache prices only where the row gives them; otherwise the provider's multipliers of the
  // input price apply.
  if (row->cache_read_cents_per_1m) out["cache_read_cents_per_1m"] = *row->cache_read_cents_per_1m;
  if (row->cache_write_cents_per_1m) {
    out["cache_write_cents_per_1m"] = *row->cache_write_cents_per_1m;
  }
  out["input_cents_per_1m"] = row->input_cents_per_1m;
  // Name and provider come from the row that was found, not from the query.
  out["model"] = row->name;
  out["output_cents_per_1m"] = row->output_cents_per_1m;
  out["provider"] = row->provider;
  co_return json_answer(bhttp::status::ok, out);
}

}  // namespace quillbeck::sdk_api
