#pragma once
// The four MCP tools: their argument records, the operations behind them and their failures.
//
// A tool's own failure (the daemon unreachable or refusing, an unpriced model, an argument value
// out of range) is a ToolError, which becomes a tool result with the error flag set; arguments
// that cannot be read are the protocol error -32602 (see service.hpp). Each operation makes at
// most one call of the SnapshotClient, none when its arguments fail. Plain functions over their
// arguments: safe from any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "mcp/client.hpp"

namespace quillbeck::mcp {

struct ToolError {
  enum class Kind { kDaemon, kUnknownModel };
  Kind kind = Kind::kDaemon;
  std::string message;   // kDaemon
  std::string provider;  // kUnknownModel
  std::string model;     // kUnknownModel

  static ToolError daemon(std::string message) {
    return {Kind::kDaemon, std::move(message), {}, {}};
  }
  // "daemon error: {message}" or "unknown_model: {provider}/{model}".
  std::string to_string() const;
};

// get_remaining_budget and get_spend_forecast (the value is accepted and not used).
struct AgentArgs {
  std::optional<std::string> agent_id;
};

struct EstimateCostArgs {
  std::string provider;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::optional<std::uint64_t> output_tokens;
};

struct RequestPreapprovalArgs {
  std::string requested_action;
  double estimated_cost_usd = 0.0;
  std::optional<std::string> justification;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> valid_for_seconds;
};

// Read from the call's arguments, which must be a JSON object: members matched by exact name,
// others ignored; an optional member that is null is absent.
core::Result<AgentArgs, core::JsonReadError> read_agent_args(const nlohmann::json& args);
core::Result<EstimateCostArgs, core::JsonReadError> read_estimate_cost_args(
    const nlohmann::json& args);
core::Result<RequestPreapprovalArgs, core::JsonReadError> read_preapproval_args(
    const nlohmann::json& args);

// The cost arithmetic of estimate_cost: each direction rounds up on its own, a non-positive
// price or zero tokens costs 0, and a product past 2^64-1 saturates.
std::uint64_t ceil_div_1m(std::uint64_t tokens, std::int64_t cents_per_1m);
std::uint64_t compute_cents(std::uint64_t input_tokens, std::uint64_t output_tokens,
                            const PriceRow& price);

// Dollars to cents, rounded half away from zero; 2^63 and above saturate.
std::int64_t dollars_to_cents(double usd);

// The tool operations. Each returns the compact JSON text of its result.
Task<core::Result<std::string, ToolError>> handle_get_remaining_budget(SnapshotClient& client);
Task<core::Result<std::string, ToolError>> handle_get_spend_forecast(SnapshotClient& client);
Task<core::Result<std::string, ToolError>> handle_estimate_cost(SnapshotClient& client,
                                                                EstimateCostArgs args);
Task<core::Result<std::string, ToolError>> handle_request_preapproval(SnapshotClient& client,
                                                                      std::string agent_id,
                                                                      RequestPreapprovalArgs args);

// Compact JSON with the members of every object in ascending key order; never throws (invalid
// UTF-8, which a parsed value cannot hold, would be replaced).
std::string compact_json(const nlohmann::json& value);

}  // namespace quillbeck::mcp
