#pragma once
// QuillbeckMcpService: what the MCP server offers an agent. The answer to initialize (server
// information), the tool list with the tools' input schemas (JSON Schema draft-07) and the
// outcome of a tool call: a tool result (one text content and an error flag) or a protocol error
// (-32602 for an unknown tool and unreadable arguments).
//
// The service holds the shared client and the agent id in whose name pre-approvals are asked,
// nothing else. Copies share the client; every member is safe from any thread, and calls run at
// the same time without waiting for each other.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "mcp/client.hpp"

namespace quillbeck::mcp {

inline constexpr std::string_view kServerName = "quillbeck-mcp";
inline constexpr std::string_view kServerVersion = "0.1.1";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
extern const std::string_view kInstructions;

// JSON-RPC error codes.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct ProtocolError {
  int code = kInvalidParams;
  std::string message;  // the JSON-RPC error's message
  const std::string& to_string() const { return message; }
};

struct ToolResult {
  std::string text;
  bool is_error = false;
  // {"content": [{"text": ..., "type": "text"}], "isError": ...}
  nlohmann::json to_json() const;
};

// The input schemas of the four tools, in tool order (built once).
const nlohmann::json& get_remaining_budget_schema();
const nlohmann::json& get_spend_forecast_schema();
const nlohmann::json& estimate_cost_schema();
const nlohmann::json& request_preapproval_schema();

class QuillbeckMcpService {
 public:
  QuillbeckMcpService(std::shared_ptr<SnapshotClient> client, std::string agent_id)
      : client_(std::move(client)), agent_id_(std::move(agent_id)) {}

  // The result of initialize: protocol version, capabilities (tools only), server information
  // and the instructions.
  nlohmann::json get_info() const;
  // The result of tools/list: the four tools in one page, without a cursor.
  nlohmann::json list_tools() const;
  // Selects the tool by its exact name and runs it; `arguments` is absent or a JSON value.
  Task<core::Result<ToolResult, ProtocolError>> call_tool(
      std::string name, std::optional<nlohmann::json> arguments) const;

 private:
  std::shared_ptr<SnapshotClient> client_;
  std::string agent_id_;
};

}  // namespace quillbeck::mcp
