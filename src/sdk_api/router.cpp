/*
 * Binds each method and path of the API to a coroutine that receives the shared state, and hands
 * the finished table over as a single handler. The about and health routes are answered here and
 * ask for no key. Health sends a probe request through the policy engine and races the reply
 * against a timer. An engine that is absent, failing or silent becomes a 503 whose body says which
 * case it was.
 */
#include "sdk_api/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "http/router.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"

namespace quillbeck::sdk_api {

namespace asio = boost::asio;
namespace bhttp = http::bhttp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Route = Task<http::Response> (*)(const SdkApiState&, http::Request&);

// The state outlives every request: the router holds it, and the server holds the router until
// its last connection has ended.
http::Handler attach(const SharedState& state, Route route) {
  // The lambda keeps its own copy of the handle and passes the route a plain reference. It is no
  // coroutine itself: it only returns the route's task.
  return [state, route](http::Request& req) { return route(*state, req); };
}

// kOk means that the engine answered, whatever it decided. kUnavailable covers both no engine and
// an engine that returned an error.
enum class ProbeOutcome { kOk, kUnavailable, kTimeout };

// Evaluates the probe request in a task of its own, so that an engine that never answers costs
// the caller no more than the time limit.
Task<ProbeOutcome> probe_engine(const SdkApiState& state) {
  if (!state.policy) co_return ProbeOutcome::kUnavailable;
  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(http::error_code, bool)>;
  // Room for one message lets the probe leave its result without a waiting receiver. Shared
  // ownership keeps the channel alive for a probe that finishes after the caller has timed out.
  auto done = std::make_shared<Channel>(ex, 1);
  policy::SpendRequest probe{std::nullopt,
                             core::AgentId::parse("__healthcheck__").value(),
                             "__healthcheck__",
                             "__healthcheck__",
                             std::nullopt,
                             std::nullopt,
                             {},
                             0};
  // The engine handle is copied and state is not captured, since this task can outlive the
  // request.
  auto run = [engine = *state.policy, done, probe = std::move(probe)]() mutable -> Task<void> {
    auto r = co_await engine.evaluate(std::move(probe));
    done->try_send(http::error_code{}, r.has_value());
  };
  // The lambda itself is moved into co_spawn, which keeps its captures alive while the coroutine
  // runs. If the probe throws, the failure is logged and nothing is sent, so the caller sees a
  // timeout.
  asio::co_spawn(ex, std::move(run), core::log_task_failure_handler(kLogTarget, "health probe"));

  asio::steady_timer timer(ex, state.health_timeout);
  auto answer = done->async_receive(http::use_tuple);
  auto expiry = timer.async_wait(http::use_tuple);
  // The first operation to finish cancels the other. With use_tuple an error arrives as a value
  // instead of an exception, so any completion ends the race. Index 0 is the engine's reply and
  // index 1 the timer.
  auto first = co_await (std::move(answer) || std::move(expiry));
  if (first.index() == 1) co_return ProbeOutcome::kTimeout;
  const auto& [ec, ok] = std::get<0>(first);
  co_return (!ec && ok) ? ProbeOutcome::kOk : ProbeOutcome::kUnavailable;
}

}  // namespace

Task<http::Response> about(const SdkApiState& /*state*/, http::Request& /*req*/) {
  nlohmann::json body = nlohmann::json::object();
  body["api_versions_supported"] = nlohmann::json::array({"v1"});
  body["daemon_version"] = kDaemonVersion;
  // The key is written with an explicit null, so clients find it in every answer.
  body["deprecation"] = nullptr;
  co_return json_answer(bhttp::status::ok, body);
}

// Only kOk returns from inside the switch; the other two outcomes fall through to the shared 503.
Task<http::Response> health(const SdkApiState& state, http::Request& /*req*/) {
  const ProbeOutcome outcome = co_await probe_engine(state);
  nlohmann::json body = nlohmann::json::object();
  body["daemon_version"] = kDaemonVersion;
  body["fail_open_on_policy_unavailable"] = state.fail_open;
  switch (outcome) {
    case ProbeOutcome::kOk:
      body["policy_engine"] = "ok";
      co_return json_answer(bhttp::status::ok, body);
    case ProbeOutcome::kUnavailable:
      body["policy_engine"] = "unavailable";
      break;
    case ProbeOutcome::kTimeout:
      body["policy_engine"] = "timeout";
      break;
  }
  co_return json_answer(bhttp::status::service_unavailable, body);
}

void mount_routes(http::Router& r, const SharedState& state) {
  r.post("/v1/policy/check", attach(state, &policy_check));
  r.get("/v1/policy/snapshot", attach(state, &policy_snapshot));
  r.get("/v1/policy/forecast", attach(state, &policy_forecast));
  r.get("/v1/pricing/lookup", attach(state, &pricing_lookup));
  r.post("/v1/spend/observe", attach(state, &spend_observe));
  r.post("/v1/approvals", attach(state, &create_approval));
  r.post("/v1/webhooks/stripe", attach(state, &handle_stripe_webhook));
  r.get("/v1/about", attach(state, &about));
  r.get("/v1/health", attach(state, &health));
  r.get("/v1/users", attach(state, &list_users));
  r.post("/v1/users", attach(state, &create_user));
  r.del("/v1/users/{username}", attach(state, &delete_user));
  r.post("/v1/users/{username}/password", attach(state, &set_password));
  r.get("/v1/sessions", attach(state, &list_sessions));
  r.del("/v1/sessions/{id}", attach(state, &revoke_session));
}

http::Handler build_router(SharedState state) {
  http::Router r;
  mount_routes(r, state);
  // Turning the router into a handler consumes it, so every route has to be mounted before this.
  return std::move(r).handler();
}

}  // namespace quillbeck::sdk_api
