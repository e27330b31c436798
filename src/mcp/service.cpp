/*
 * Answers the MCP requests of an agent: server information, the tool list and tool calls. A call
 * matches the tool name, reads the JSON arguments into a typed value, awaits the tool's handler
 * with the client and wraps the outcome. A bad name or unreadable arguments end as a ProtocolError
 * before a handler starts, while a handler's own failure comes back as a ToolResult with the error
 * flag set. The schemas are built on first use and then shared by later tool lists.
 */
#include "mcp/service.hpp"

#include "mcp/tools.hpp"

namespace quillbeck::mcp {
namespace {

using nlohmann::json;

// Both list_tools and call_tool use these constants, so the name an agent is shown is the name
// that is accepted.
constexpr std::string_view kGetRemainingBudget = "get_remaining_budget";
constexpr std::string_view kGetSpendForecast = "get_spend_forecast";
constexpr std::string_view kEstimateCost = "estimate_cost";
constexpr std::string_view kRequestPreapproval = "request_preapproval";

// The texts go to the agent word for word. The tests check the byte length of each, so a change of
// wording needs a new count there.
constexpr std::string_view kGetRemainingBudgetText =
    "Return the current spend caps with running window totals and remaining cents. Read-only "
    "snapshot of policy state.";
constexpr std::string_view kGetSpendForecastText =
    "Forecast each spend cap's trajectory: trailing run-rate (cents/day), projected "
    "time-to-breach, and a status of over / at_risk / on_track. Read-only. Call this before a "
    "large run to check whether you are on track to exhaust a budget. Returns {\"rows\": "
    "[{\"id\", \"status\", \"eta_to_breach_secs\", \"rate_cents_per_day\", ...}]}.";
constexpr std::string_view kEstimateCostText =
    "Estimate the cost in cents of a request given (provider, model, input_tokens, "
    "output_tokens). Returns {\"cents\": <i64>} or an error if the model is not in the pricing "
    "table.";
constexpr std::string_view kRequestPreapprovalText =
    "Request human approval for a planned spend BEFORE incurring it. BLOCKS until a human "
    "approves or denies in the admin panel, or until ttl_seconds elapses (default 300). A GRANTED "
    "approval becomes a spending budget: later calls matching its scope (provider/model, same "
    "agent) are auto-authorized and draw it down until the budget is exhausted or "
    "valid_for_seconds (default 3600) elapses. Returns {\"decision\": "
    "\"granted\"|\"denied\"|\"timeout\", \"approval_id\": \"qba_...\"}.";

// The kOpt kinds also admit null. Whether a field may be left out is stated apart from this, in
// the required list given to root_schema.
enum class FieldType { kText, kOptText, kU64, kOptU64, kDouble };

// Builds the schema of one property. An empty description leaves the member out instead of writing
// an empty string. The optional kinds announce null as their default.
json field_schema(FieldType type, std::string_view description = {}) {
  json s = json::object();
  if (!description.empty()) s["description"] = description;
  switch (type) {
    case FieldType::kText:
      s["type"] = "string";
      break;
    case FieldType::kOptText:
      s["default"] = nullptr;
      s["type"] = json::array({"string", "null"});
      break;
    case FieldType::kU64:
      s["format"] = "uint64";
      // A double, so it is dumped as 0.0 and not 0; the test of the estimate_cost schema compares
      // the dumped text.
      s["minimum"] = 0.0;
      s["type"] = "integer";
      break;
    case FieldType::kOptU64:
      s["default"] = nullptr;
      s["format"] = "uint64";
      s["minimum"] = 0.0;
      s["type"] = json::array({"integer", "null"});
      break;
    case FieldType::kDouble:
      s["format"] = "double";
      s["type"] = "number";
      break;
  }
  return s;
}

// Wraps the properties in the draft-07 envelope. An empty required list drops the keyword
// altogether. Members may be set in any order, because nlohmann's json sorts object keys, but the
// required array keeps the order it is given.
json root_schema(std::string_view title, json properties, json required) {
  json s = json::object();
  s["$schema"] = "http://json-schema.org/draft-07/schema#";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = std::move(required);
  s["title"] = title;
  s["type"] = "object";
  return s;
}

// Schema shared by the two tools whose only field is agent_id. The word in `what` is put into the
// sentence: "snapshot" gives "Currently the snapshot is global so ...".
json agent_schema(std::string_view title, std::string_view what) {
  const std::string description =
      "Optional agent id; reserved for per-agent scoping. Currently the " + std::string(what) +
      " is global so this is accepted-but-ignored.";
  json props = json::object();
  props["agent_id"] = field_schema(FieldType::kOptText, description);
  // With the empty array the schema has no required member, so {} is valid input.
  return root_schema(title, std::move(props), json::array());
}

json tool(std::string_view name, std::string_view description, const json& schema) {
  json t = json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = schema;
  return t;
}

// Puts the tool name and the reader's own message into one -32602 error, for arguments that are
// present but do not fit the tool.
ProtocolError invalid_arguments(std::string_view name, const core::JsonReadError& e) {
  return ProtocolError{kInvalidParams,
                       "invalid arguments for tool " + std::string(name) + ": " + e.to_string()};
}

// Turns a handler's outcome into a tool result. A ToolError becomes a successful Result with the
// flag set, so the agent gets its text as tool output; no ProtocolError arises here.
core::Result<ToolResult, ProtocolError> to_result(core::Result<std::string, ToolError> r) {
  if (!r) return ToolResult{r.error().to_string(), true};
  return ToolResult{std::move(*r), false};
}

}  // namespace

// The three escaped bytes are an em dash in UTF-8. A hex escape runs on for as long as hex digits
// follow, so the space after the last one must stay.
const std::string_view kInstructions =
    "Quillbeck cost-control tools. Use get_remaining_budget before spending and estimate_cost to "
    "predict a model call's cost from token counts. Use get_spend_forecast to check whether you "
    "are on track to breach a budget (trailing run-rate + time-to-breach) before a large run "
    "(all three read-only). Use request_preapproval to ask a human to approve a planned spend "
    "before incurring it \xE2\x80\x94 it BLOCKS until the human approves or denies, or it times "
    "out.";

json ToolResult::to_json() const {
  json content = json::object();
  content["type"] = "text";
  content["text"] = text;
  json out = json::object();
  out["content"] = json::array({std::move(content)});
  out["isError"] = is_error;
  return out;
}

const json& get_remaining_budget_schema() {
  // A function-local static is initialized once even when several threads arrive together, and the
  // returned reference stays valid between calls.
  static const json s = agent_schema("GetRemainingBudgetArgs", "snapshot");
  return s;
}

const json& get_spend_forecast_schema() {
  static const json s = agent_schema("GetSpendForecastArgs", "forecast");
  return s;
}

const json& estimate_cost_schema() {
  static const json s = [] {
    json props = json::object();
    props["provider"] = field_schema(FieldType::kText);
    props["model"] = field_schema(FieldType::kText);
    props["input_tokens"] = field_schema(FieldType::kU64);
    props["output_tokens"] = field_schema(FieldType::kOptU64);
    // output_tokens is missing from the required list because it is the one optional field; the
    // test expects it to count as 0 when null.
    return root_schema("EstimateCostArgs", std::move(props),
                       json::array({"input_tokens", "model", "provider"}));
  }();
  return s;
}

const json& request_preapproval_schema() {
  static const json s = [] {
    json props = json::object();
    props["requested_action"] = field_schema(
        FieldType::kText, "Human-readable description of the spend you want approved.");
    props["estimated_cost_usd"] =
        field_schema(FieldType::kDouble, "Estimated cost in US dollars (e.g. 12.50).");
    props["justification"] =
        field_schema(FieldType::kOptText, "Optional rationale shown to the human approver.");
    props["ttl_seconds"] =
        field_schema(FieldType::kOptU64, "How long to wait for a human, in seconds (default 300).");
    props["provider"] =
        field_schema(FieldType::kOptText,
                     "Optional grant scope: provider the grant authorizes (e.g. \"anthropic\").");
    props["model"] =
        field_schema(FieldType::kOptText, "Optional grant scope: model glob (e.g. \"claude-*\").");
    // The upper limit stands only in the description, not as a schema maximum. A value of 86401 is
    // still read as a valid integer and is then refused with an error result.
    props["valid_for_seconds"] = field_schema(
        FieldType::kOptU64,
        "How long a granted budget stays consumable, in seconds (default 3600, max 86400).");
    return root_schema("RequestPreapprovalArgs", std::move(props),
                       json::array({"estimated_cost_usd", "requested_action"}));
  }();
  return s;
}

json QuillbeckMcpService::get_info() const {
  json info = json::object();
  info["protocolVersion"] = kProtocolVersion;
  json caps = json::object();
  // The empty object announces tool support without any further option.
  caps["tools"] = json::object();
  info["capabilities"] = std::move(caps);
  json server = json::object();
  server["name"] = kServerName;
  server["version"] = kServerVersion;
  info["serverInfo"] = std::move(server);
  info["instructions"] = kInstructions;
  return info;
}

json QuillbeckMcpService::list_tools() const {
  json tools = json::array();
  // The order is part of what the tests check, since they pick tools by index. Each entry holds
  // its own copy of the static schema.
  tools.push_back(
      tool(kGetRemainingBudget, kGetRemainingBudgetText, get_remaining_budget_schema()));
  tools.push_back(tool(kGetSpendForecast, kGetSpendForecastText, get_spend_forecast_schema()));
  tools.push_back(tool(kEstimateCost, kEstimateCostText, estimate_cost_schema()));
  tools.push_back(tool(kRequestPreapproval, kRequestPreapprovalText, request_preapproval_schema()));
  json out = json::object();
  out["tools"] = std::move(tools);
  return out;
}

Task<core::Result<ToolResult, ProtocolError>> QuillbeckMcpService::call_tool(
    std::string name, std::optional<json> arguments) const {
  // The call keeps its own share of the client: the service may go while the call waits.
  std::shared_ptr<SnapshotClient> client = client_;
  // A JSON null counts as no arguments. The two read-only tools without required fields then run,
  // while the other two answer that they require arguments.
  if (arguments && arguments->is_null()) arguments.reset();
  if (name == kGetRemainingBudget || name == kGetSpendForecast) {
    if (arguments) {
      // The arguments are read only to check them and the value is dropped: {"agent_id":5} is
      // refused although a valid id would change nothing.
      if (auto a = read_agent_args(*arguments); !a)
        co_return core::Err(invalid_arguments(name, a.error()));
    }
    if (name == kGetRemainingBudget)
      co_return to_result(co_await handle_get_remaining_budget(*client));
    co_return to_result(co_await handle_get_spend_forecast(*client));
  }
  if (name == kEstimateCost) {
    // Only absent or null arguments get this message. An empty object goes on to the reader and
    // fails there for its missing fields.
    if (!arguments)
      co_return core::Err(ProtocolError{kInvalidParams, "estimate_cost requires arguments"});
    auto a = read_estimate_cost_args(*arguments);
    if (!a) co_return core::Err(invalid_arguments(name, a.error()));
    co_return to_result(co_await handle_estimate_cost(*client, std::move(*a)));
  }
  if (name == kRequestPreapproval) {
    if (!arguments) {
      co_return core::Err(ProtocolError{kInvalidParams, "request_preapproval requires arguments"});
    }
    auto a = read_preapproval_args(*arguments);
    if (!a) co_return core::Err(invalid_arguments(name, a.error()));
    // The agent id is the service's own; one sent in the arguments does not replace it. This await
    // can last until a human decides or the wait runs out.
    co_return to_result(co_await handle_request_preapproval(*client, agent_id_, std::move(*a)));
  }
  // The comparison is exact, so "Estimate_Cost" ends here. The code is the same as for bad
  // arguments; only the message tells them apart.
  co_return core::Err(ProtocolError{kInvalidParams, "unknown tool: " + name});
}

}  // namespace quillbeck::mcp
