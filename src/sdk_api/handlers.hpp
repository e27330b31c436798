#pragma once
// The handlers of the SDK routes. Each takes the shared state and the request, reads what it
// needs (the JSON body last, so that a body the reader refuses is answered before the key
// check) and returns the whole answer. They run on the connection's task; several may run at
// once on different connections.
#include "http/request.hpp"
#include "http/response.hpp"
#include "sdk_api/state.hpp"

namespace quillbeck::sdk_api {

using http::Task;

Task<http::Response> about(const SdkApiState& state, http::Request& req);
Task<http::Response> health(const SdkApiState& state, http::Request& req);

Task<http::Response> policy_check(const SdkApiState& state, http::Request& req);
Task<http::Response> spend_observe(const SdkApiState& state, http::Request& req);
Task<http::Response> create_approval(const SdkApiState& state, http::Request& req);

Task<http::Response> policy_snapshot(const SdkApiState& state, http::Request& req);
Task<http::Response> policy_forecast(const SdkApiState& state, http::Request& req);
Task<http::Response> pricing_lookup(const SdkApiState& state, http::Request& req);

Task<http::Response> list_users(const SdkApiState& state, http::Request& req);
Task<http::Response> create_user(const SdkApiState& state, http::Request& req);
Task<http::Response> delete_user(const SdkApiState& state, http::Request& req);
Task<http::Response> set_password(const SdkApiState& state, http::Request& req);
Task<http::Response> list_sessions(const SdkApiState& state, http::Request& req);
Task<http::Response> revoke_session(const SdkApiState& state, http::Request& req);

Task<http::Response> handle_stripe_webhook(const SdkApiState& state, http::Request& req);

}  // namespace quillbeck::sdk_api
