/*
 * Sums the locally recorded spend, fetches the provider's usage answer, and compares the two
 * totals. `reconcile_window` runs the steps in order of cost: the database sum first, then the
 * request, then `parse_usage` and `drift_reached`, and it leaves as soon as a step makes the rest
 * pointless. Failures become a `ReconcileError`, while having nothing to compare is an ordinary
 * empty outcome.
 */
#include "reconcile/openai.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "http/client.hpp"

namespace quillbeck::reconcile {

namespace {

// Trailing slashes are removed in a loop, so a base ending in "//" still gives a single slash
// before `v1`.
std::string usage_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/usage";
}

// Reads an optional member that must be an integer or null; absent and null give none.
core::Result<std::optional<std::int64_t>, std::string> opt_int(const nlohmann::json& obj,
                                                               const char* key,
                                                               const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::int64_t>{};
  if (it->is_number_integer()) {
    // The JSON library stores non-negative integers as unsigned. Without this check
    // 9223372036854775808 would turn into a negative number in the conversion below;
    // 9223372036854775807 still passes.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(core::kI64Max)) {
      return core::Err(path + "." + key + ": integer out of range");
    }
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  }
  return core::Err(core::json_type_error(*it, path + "." + key, "i64").to_string());
}

// Each row adds its actual cost, or its estimate when there is none; a row with neither is passed
// over by SUM. SUM over no rows is null, which the outer COALESCE turns into 0.
store::DbResult<std::int64_t> daemon_total(const store::Pool& pool, const std::string& from) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->prepare(
      "SELECT COALESCE(SUM(COALESCE(actual_cost_cents, estimated_cost_cents)), 0) "
      "FROM spend_events WHERE provider = 'openai' AND ts >= ?1");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, from);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  return *row ? st->int64(0) : std::int64_t{0};
}

}  // namespace

// One bad bucket refuses the whole answer, so no partial total is ever compared. Estimates of 100,
// null and 50 give a total of 150 over 3 buckets.
core::Result<UsageTotals, std::string> parse_usage(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc) return core::Err(doc.error().to_string());
  if (!doc->is_object())
    return core::Err(core::json_type_error(*doc, "", "struct UsageResponse").to_string());
  UsageTotals out;
  auto data = doc->find("data");
  if (data == doc->end() || data->is_null()) return out;
  if (!data->is_array())
    return core::Err(core::json_type_error(*data, "data", "a sequence").to_string());
  for (std::size_t i = 0; i < data->size(); ++i) {
    const auto& bucket = (*data)[i];
    const std::string path = core::json_index_path("data", i);
    if (!bucket.is_object()) {
      return core::Err(core::json_type_error(bucket, path, "struct UsageBucket").to_string());
    }
    // The value is not used; reading it makes a timestamp of the wrong type an error.
    if (auto ts = opt_int(bucket, "aggregation_timestamp", path); !ts) return core::Err(ts.error());
    auto cost = opt_int(bucket, "total_cost_cents_estimate", path);
    if (!cost) return core::Err(cost.error());
    if (*cost) out.total = core::sat_add(out.total, **cost);
    ++out.buckets;
  }
  return out;
}

// Adding 99 before the division rounds up: for 1001 upstream at 5 percent, (5005 + 99) / 100 = 51,
// so 950 reaches the threshold and 951 does not. The 128-bit type holds the difference of two
// 64-bit values and the product with `pct`, either of which can overflow 64 bits.
bool drift_reached(std::int64_t daemon_total, std::int64_t upstream_total, std::uint32_t pct) {
  const __int128 diff = static_cast<__int128>(daemon_total) - upstream_total;
  const __int128 abs_diff = diff < 0 ? -diff : diff;
  const __int128 abs_up = upstream_total < 0 ? -static_cast<__int128>(upstream_total)
                                             : static_cast<__int128>(upstream_total);
  const __int128 threshold = (abs_up * pct + 99) / 100;
  return abs_diff >= threshold;
}

OpenAIReconciler::OpenAIReconciler(std::string usage_base, std::string api_key,
                                   std::uint32_t drift_pct, std::chrono::milliseconds timeout)
    : usage_url_(usage_url(std::move(usage_base))),
      api_key_(std::move(api_key)),
      drift_pct_(drift_pct),
      timeout_(timeout) {}

boost::asio::awaitable<ReconcileResult> OpenAIReconciler::reconcile_window(
    const store::Pool& pool, core::UtcTime window_start) const {
  auto log = core::logger(kOpenAiTarget);
  const std::string from = core::format_rfc3339(window_start);
  // The job captures its own copies, so it does not refer to this coroutine's locals while the
  // pool runs it.
  auto job = [pool, from] { return daemon_total(pool, from); };
  auto ours = co_await pool.run(std::move(job));
  if (!ours) co_return core::Err(ReconcileError::from(ours.error()));
  // Without recorded spend no request is sent, whatever the provider may have counted.
  if (*ours == 0) co_return ReconcileOutcome{};

  http::ClientOptions options;
  options.timeout = timeout_;
  auto client = http::Client::make(co_await boost::asio::this_coro::executor, options);
  if (!client) {
    log->warn("openai reconcile: failed to build HTTP client error={}", client.error().to_string());
    co_return core::Err(ReconcileError{"openai reconcile: failed to build HTTP client: " +
                                       client.error().to_string()});
  }
  http::ClientRequest request;
  request.url = usage_url_;
  request.headers.set(http::bhttp::field::authorization, "Bearer " + api_key_);
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    // The error text never carries the request's headers, so the key stays out of the log.
    log->warn("openai reconcile: GET /v1/usage failed error={}", sent.error().to_string());
    co_return core::Err(ReconcileError{"openai usage api: " + sent.error().to_string()});
  }
  const unsigned status = sent->status();
  if (status < 200 || status > 299) {
    log->warn("openai reconcile: non-2xx from upstream status={}", status);
    const auto reason = http::bhttp::obsolete_reason(static_cast<http::bhttp::status>(status));
    co_return core::Err(ReconcileError{"openai usage api: HTTP " + std::to_string(status) + " " +
                                       std::string(reason)});
  }
  auto body = co_await sent->body();
  // A body that cannot be read and one that cannot be parsed end in the same `Result`, so a single
  // branch below reports both.
  core::Result<UsageTotals, std::string> usage =
      body ? parse_usage(*body)
           : core::Result<UsageTotals, std::string>(core::Err(body.error().to_string()));
  if (!usage) {
    log->warn("openai reconcile: JSON parse failed error={}", usage.error());
    co_return core::Err(ReconcileError{"openai usage api: unreadable answer: " + usage.error()});
  }
  log->debug("openai reconcile: tallies daemon_total={} upstream_total={} buckets={}", *ours,
             usage->total, usage->buckets);
  // Must come before the comparison: a total of 0 makes the threshold 0, and any recorded spend
  // would count as drift.
  if (usage->total == 0) co_return ReconcileOutcome{};
  if (!drift_reached(*ours, usage->total, drift_pct_)) co_return ReconcileOutcome{};
  log->warn(
      "openai reconcile: aggregate drift exceeded threshold daemon_total={} upstream_total={} "
      "drift_pct={}",
      *ours, usage->total, drift_pct_);
  co_return ReconcileOutcome{0, 1};
}

}  // namespace quillbeck::reconcile
