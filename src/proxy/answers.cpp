/*
 * Builds complete responses for requests the proxy ends itself, each from a status and a JSON or
 * plain-text body. JSON bodies all pass through one dump helper, so text from elsewhere cannot
 * make serialization throw. Two answers fill ordered objects by hand, while the other JSON ones go
 * through json_error and come out sorted. Nothing is sent or logged here; the caller gets the
 * finished response.
 */
#include "proxy/answers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quillbeck::proxy {
namespace {

using http::bhttp::status;

// Never throws on text that is not UTF-8 (an error text from a peer): bad bytes become U+FFFD.
template <class Json>
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Sorted members, as the generic error objects are written.
http::Response json_error(status st, nlohmann::json detail) {
  // This JSON type keeps object members sorted by key, so the order of the pairs a caller lists
  // has no effect on the body.
  nlohmann::json body;
  body["error"] = std::move(detail);
  return http::Response::json(st, dump(body));
}

}  // namespace

http::Response blocked_402(const core::CapId& cap_id, std::int64_t projected_cents,
                           std::int64_t limit_cents, std::string_view appeal_url) {
  // An ordered object writes members in the order they are assigned, so moving one of these lines
  // changes the bytes agents receive.
  nlohmann::ordered_json detail;
  detail["type"] = "quillbeck_blocked";
  detail["cap_id"] = cap_id.as_str();
  detail["projected_cents"] = projected_cents;
  detail["limit_cents"] = limit_cents;
  detail["appeal_url"] = appeal_url;
  // The text only reports the two amounts and compares nothing: a projection of 5 with limit 0
  // reads "projected 5c > limit 0c", and a negative projection keeps its sign.
  detail["message"] = fmt::format("Cap '{}' would be exceeded: projected {}c > limit {}c",
                                  cap_id.as_str(), projected_cents, limit_cents);
  nlohmann::ordered_json body;
  body["error"] = std::move(detail);
  return http::Response::json(status::payment_required, dump(body));
}

http::Response rate_limited_429(std::string_view ratelimit_id, std::string_view which,
                                std::uint64_t retry_after_secs) {
  // Member order is the assignment order here as well. The delay appears as a number, in the
  // message and in the header, all taken from one argument so they agree.
  nlohmann::ordered_json detail;
  detail["type"] = "quillbeck_rate_limited";
  detail["code"] = "rate_limited";
  detail["ratelimit_id"] = ratelimit_id;
  detail["which"] = which;
  detail["retry_after_secs"] = retry_after_secs;
  detail["message"] = fmt::format("Rate limit '{}' exceeded ({}); retry after {}s", ratelimit_id,
                                  which, retry_after_secs);
  nlohmann::ordered_json body;
  body["error"] = std::move(detail);
  auto res = http::Response::json(status::too_many_requests, dump(body));
  (void)res.set(http::bhttp::field::retry_after, std::to_string(retry_after_secs));
  return res;
}

http::Response service_unavailable_503() {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, which
  // is how these literals turn into `detail`.
  return json_error(status::service_unavailable,
                    {{"message", "All gateway upstreams for this request are unavailable"},
                     {"type", "all_upstreams_unavailable"}});
}

http::Response invalid_json_400(std::string_view parser_error) {
  return http::Response::text(status::bad_request,
                              fmt::format("body is not valid JSON: {}", parser_error));
}

http::Response missing_model_400() {
  return http::Response::text(status::bad_request, "body missing required `model` field");
}

http::Response invalid_agent_400() {
  return http::Response::text(status::bad_request, "invalid Quillbeck-Agent");
}

http::Response kill_switch_499() {
  // Beast has no enumerator for 499, so the number is cast and the reason phrase is set by hand;
  // otherwise the status line would carry Beast's text for an unknown status.
  auto res = http::Response::text(static_cast<status>(499), "kill switch fired");
  res.message.reason("Client Closed Request");
  return res;
}

http::Response client_closed_499() {
  // Status and reason match kill_switch_499; only the body tells the two apart.
  auto res = http::Response::text(static_cast<status>(499), "client closed request");
  res.message.reason("Client Closed Request");
  return res;
}

http::Response approval_flow_500(std::string_view error) {
  return http::Response::text(status::internal_server_error,
                              fmt::format("approval flow: {}", error));
}

http::Response client_500(std::string_view error) {
  return http::Response::text(status::internal_server_error, fmt::format("client: {}", error));
}

http::Response upstream_unreachable_502(std::string_view detail) {
  return json_error(status::bad_gateway, {{"detail", detail}, {"type", "upstream_unreachable"}});
}

http::Response upstream_error_502(std::string_view detail) {
  return json_error(status::bad_gateway, {{"detail", detail}, {"type", "upstream_error"}});
}

http::Response policy_unavailable_503() {
  // Shares its status with service_unavailable_503, so an agent has to look at `type` to tell them
  // apart.
  return json_error(
      status::service_unavailable,
      {{"message",
        "Quillbeck policy engine is unavailable; request denied per fail_closed policy"},
       {"type", "policy_unavailable"}});
}

http::Response approval_timeout_504() {
  // Even a single pair needs both sets of braces: the outer one is the object, the inner one its
  // member.
  return json_error(status::gateway_timeout, {{"type", "approval_timeout"}});
}

}  // namespace quillbeck::proxy
