#pragma once
// The JSON-RPC 2.0 side of the MCP transport: reading one posted message and writing replies.
//
// A posted body must be one JSON-RPC message: a request (method and an id that is a text or an
// integer), a notification (method, no id) or a response to a request of ours (id with result
// or error, no method). Batches, other JSON and bodies that are not JSON are refused. Pure
// functions, safe from any thread.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::mcp {

struct Incoming {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  nlohmann::json id;  // requests and responses
  std::string method;
  nlohmann::json params;  // null when absent
};

// Reads a posted body; the refusal's text otherwise.
core::Result<Incoming, std::string> read_message(std::string_view body);

// {"id":..,"jsonrpc":"2.0","result":..} and
// {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}, compact.
std::string result_reply(const nlohmann::json& id, const nlohmann::json& result);
std::string error_reply(const nlohmann::json& id, int code, std::string_view message);

}  // namespace quillbeck::mcp
