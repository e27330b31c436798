#pragma once
// The answers the proxy makes itself instead of passing on an upstream answer. Agents tell them
// apart by status and by the `type` inside the JSON error object; the block and rate-limit
// answers carry the numbers an agent needs to react. JSON bodies are compact; the block and
// rate-limit details keep their declared member order, the other JSON objects are sorted.
// Pure functions; safe from any thread.
#include <cstdint>
#include <string_view>

#include "core/ids.hpp"
#include "http/response.hpp"

namespace quillbeck::proxy {

// 402: a cap blocks the request, or (with `limit_cents` 0) an approval hold was denied.
http::Response blocked_402(const core::CapId& cap_id, std::int64_t projected_cents,
                           std::int64_t limit_cents, std::string_view appeal_url);
// 429 with `Retry-After`. `which` is "requests" or "tokens".
http::Response rate_limited_429(std::string_view ratelimit_id, std::string_view which,
                                std::uint64_t retry_after_secs);
// 503: the matched pool has no available member, or every pool target failed.
http::Response service_unavailable_503();

// 400 "body is not valid JSON: {error}".
http::Response invalid_json_400(std::string_view parser_error);
// 400 "body missing required `model` field".
http::Response missing_model_400();
// 400 "invalid Quillbeck-Agent".
http::Response invalid_agent_400();
// 499 "kill switch fired".
http::Response kill_switch_499();
// 499 "client closed request": the answer to an agent that left, which nobody reads.
http::Response client_closed_499();
// 500 "approval flow: {error}".
http::Response approval_flow_500(std::string_view error);
// 500 "client: {error}".
http::Response client_500(std::string_view error);
// 502 {"error":{"detail":...,"type":"upstream_unreachable"}}; `detail` may be empty.
http::Response upstream_unreachable_502(std::string_view detail);
// 502 {"error":{"detail":...,"type":"upstream_error"}}: the upstream answer's body was unusable.
http::Response upstream_error_502(std::string_view detail);
// 503 when the policy engine cannot be reached and the proxy fails closed.
http::Response policy_unavailable_503();
// 504 {"error":{"type":"approval_timeout"}}.
http::Response approval_timeout_504();

}  // namespace quillbeck::proxy
