/*
 * Turns the JSON arguments of a tool call into typed records and runs the four tools against a
 * SnapshotClient. A read_ function checks the shape of the arguments, and the matching handle_
 * coroutine checks values, awaits one client call and returns compact JSON text or a ToolError.
 * Cost arithmetic is done in whole cents with saturation in place of overflow. The handlers keep a
 * reference to the client across their wait, so it must outlive the task.
 */
#include "mcp/tools.hpp"

#include <cmath>
#include <limits>

namespace quillbeck::mcp {
namespace {

using nlohmann::json;

// Refuses arrays, scalars and null before a record reader is built on the value; the empty path
// stands for the arguments as a whole.
core::Result<void, core::JsonReadError> require_object(const json& args) {
  if (args.is_object()) return core::Ok{};
  return core::Err(core::json_type_error(args, "", "a map"));
}

}  // namespace

std::string ToolError::to_string() const {
  if (kind == Kind::kUnknownModel) return "unknown_model: " + provider + "/" + model;
  return "daemon error: " + message;
}

std::string compact_json(const json& value) {
  // An indent of -1 puts everything on one line, and false leaves non-ASCII text as UTF-8. With
  // replace, bad bytes become U+FFFD where the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::Result<AgentArgs, core::JsonReadError> read_agent_args(const json& args) {
  if (auto ok = require_object(args); !ok) return core::Err(std::move(ok).error());
  AgentArgs out;
  core::JsonRecordReader r(args, "", {"agent_id"});
  r.opt("agent_id", out.agent_id);
  return r.finish(std::move(out));
}

core::Result<EstimateCostArgs, core::JsonReadError> read_estimate_cost_args(const json& args) {
  if (auto ok = require_object(args); !ok) return core::Err(std::move(ok).error());
  EstimateCostArgs out;
  // The list repeats the names read below, so a new argument goes in both places. The req() and
  // opt() calls are not checked one by one; the outcome comes from finish().
  core::JsonRecordReader r(args, "", {"provider", "model", "input_tokens", "output_tokens"});
  r.req("provider", out.provider);
  r.req("model", out.model);
  r.req("input_tokens", out.input_tokens);
  r.opt("output_tokens", out.output_tokens);
  return r.finish(std::move(out));
}

core::Result<RequestPreapprovalArgs, core::JsonReadError> read_preapproval_args(const json& args) {
  if (auto ok = require_object(args); !ok) return core::Err(std::move(ok).error());
  RequestPreapprovalArgs out;
  core::JsonRecordReader r(args, "",
                           {"requested_action", "estimated_cost_usd", "justification",
                            "ttl_seconds", "provider", "model", "valid_for_seconds"});
  r.req("requested_action", out.requested_action);
  r.req("estimated_cost_usd", out.estimated_cost_usd);
  r.opt("justification", out.justification);
  r.opt("ttl_seconds", out.ttl_seconds);
  r.opt("provider", out.provider);
  r.opt("model", out.model);
  r.opt("valid_for_seconds", out.valid_for_seconds);
  return r.finish(std::move(out));
}

// Price times tokens, divided by a million and rounded up: 1500 tokens at 250 cents give 375,000,
// which is 0 with a remainder, so 1 cent.
std::uint64_t ceil_div_1m(std::uint64_t tokens, std::int64_t cents_per_1m) {
  if (tokens == 0 || cents_per_1m <= 0) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(tokens, static_cast<std::uint64_t>(cents_per_1m), &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  // Adding the remainder's cent after the division avoids the usual "add 999,999 first", which
  // would wrap on a saturated product.
  return product / 1'000'000 + (product % 1'000'000 != 0 ? 1 : 0);
}

// Rounding each direction alone can cost a cent more than rounding the sum: 1000 input tokens at
// 250 and 100 output tokens at 1000 give 1 + 1 = 2, though the joint 350,000 would round up to 1.
std::uint64_t compute_cents(std::uint64_t input_tokens, std::uint64_t output_tokens,
                            const PriceRow& price) {
  // Each term is at most ceil((2^64-1) / 10^6), so the sum cannot overflow.
  return ceil_div_1m(input_tokens, price.input_cents_per_1m) +
         ceil_div_1m(output_tokens, price.output_cents_per_1m);
}

std::int64_t dollars_to_cents(double usd) {
  // 0.125 dollars is 12.5 cents and becomes 13; -0.125 becomes -13.
  const double cents = std::round(usd * 100.0);
  constexpr double kTwo63 = 9223372036854775808.0;
  // Converting a double outside the integer's range is undefined, so the limits come before the
  // cast. 2^63 itself does not fit and -2^63 does, hence >= here and < below.
  if (cents >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (cents < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cents);
}

Task<core::Result<std::string, ToolError>> handle_get_remaining_budget(SnapshotClient& client) {
  auto r = co_await client.snapshot();
  if (!r) co_return core::Err(ToolError::daemon(r.error().to_string()));
  co_return compact_json(*r);
}

Task<core::Result<std::string, ToolError>> handle_get_spend_forecast(SnapshotClient& client) {
  auto r = co_await client.forecast();
  if (!r) co_return core::Err(ToolError::daemon(r.error().to_string()));
  co_return compact_json(*r);
}

Task<core::Result<std::string, ToolError>> handle_estimate_cost(SnapshotClient& client,
                                                                EstimateCostArgs args) {
  auto price = co_await client.lookup_price(args.provider, args.model);
  if (!price) co_return core::Err(ToolError::daemon(price.error().to_string()));
  // Two layers: the result says whether the lookup worked, the optional inside it whether the
  // model has a price. An unpriced model is its own error kind, not a cost of 0.
  if (!*price) {
    co_return core::Err(ToolError{ToolError::Kind::kUnknownModel, {}, args.provider, args.model});
  }
  // Missing output tokens count as 0 and are reported as 0 in the result.
  const std::uint64_t output = args.output_tokens.value_or(0);
  json out = json::object();
  out["cents"] = compute_cents(args.input_tokens, output, **price);
  out["input_tokens"] = args.input_tokens;
  out["model"] = args.model;
  out["output_tokens"] = output;
  out["provider"] = args.provider;
  co_return compact_json(out);
}

Task<core::Result<std::string, ToolError>> handle_request_preapproval(SnapshotClient& client,
                                                                      std::string agent_id,
                                                                      RequestPreapprovalArgs args) {
  // Values are checked before anything is moved or sent. These failures use the daemon kind, so
  // their text also starts with "daemon error: ".
  if (args.estimated_cost_usd < 0.0) {
    co_return core::Err(ToolError::daemon("estimated_cost_usd must be >= 0"));
  }
  // An absent value passes and stays absent in the request; 0 and 86401 are refused, 1 and 86400
  // accepted.
  if (args.valid_for_seconds && (*args.valid_for_seconds < 1 || *args.valid_for_seconds > 86400)) {
    co_return core::Err(ToolError::daemon("valid_for_seconds must be 1..=86400"));
  }
  ReqApproval req;
  req.agent_id = std::move(agent_id);
  req.requested_action = std::move(args.requested_action);
  req.estimated_cost_cents = dollars_to_cents(args.estimated_cost_usd);
  req.justification = std::move(args.justification);
  // The default of 300 applies to an absent value; an explicit 0 is sent as 0.
  req.ttl_seconds = args.ttl_seconds.value_or(300);
  req.provider = std::move(args.provider);
  req.model = std::move(args.model);
  req.valid_for_seconds = args.valid_for_seconds;
  auto r = co_await client.request_approval(std::move(req));
  if (!r) co_return core::Err(ToolError::daemon(r.error().to_string()));
  json out = json::object();
  out["approval_id"] = r->approval_id;
  out["decision"] = r->decision;
  co_return compact_json(out);
}

}  // namespace quillbeck::mcp
