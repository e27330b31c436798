/*
 * Turns one posted body into an Incoming and builds the text of the two kinds of reply.
 * read_message checks the envelope step by step and returns the first refusal's text; what params
 * holds is left for the caller to check. The reply builders echo the id they are given and
 * serialise through compact_json.
 */
#include "mcp/jsonrpc.hpp"

#include "core/json_strict.hpp"
#include "mcp/tools.hpp"

namespace quillbeck::mcp {
namespace {

using nlohmann::json;

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

core::Result<Incoming, std::string> read_message(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc) return core::Err("parse error: " + doc.error().to_string());
  if (doc->is_array()) return core::Err(std::string("batches are not supported"));
  if (!doc->is_object()) return core::Err(std::string("not a JSON-RPC message: not an object"));
  auto version = doc->find("jsonrpc");
  if (version == doc->end() || *version != "2.0") {
    return core::Err(std::string("not a JSON-RPC message: \"jsonrpc\" must be \"2.0\""));
  }
  Incoming in;
  auto id = doc->find("id");
  if (id != doc->end() && !valid_id(*id)) {
    return core::Err(
        std::string("invalid JSON-RPC message: \"id\" must be a string or an integer"));
  }
  if (id != doc->end()) in.id = *id;
  auto method = doc->find("method");
  if (method == doc->end()) {
    // Without a method only a response is left, and that needs an id plus a result or an error:
    // {"jsonrpc":"2.0","id":1} stops here.
    if (id == doc->end() || (!doc->contains("result") && !doc->contains("error"))) {
      return core::Err(std::string("invalid JSON-RPC message: no method"));
    }
    in.kind = Incoming::Kind::kResponse;
    return in;
  }
  if (!method->is_string()) {
    return core::Err(std::string("invalid JSON-RPC message: \"method\" must be a string"));
  }
  in.method = method->get<std::string>();
  // The missing id key alone makes a notification, whatever the method's name.
  in.kind = id == doc->end() ? Incoming::Kind::kNotification : Incoming::Kind::kRequest;
  if (auto params = doc->find("params"); params != doc->end()) in.params = *params;
  return in;
}

std::string result_reply(const json& id, const json& result) {
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = result;
  return compact_json(reply);
}

std::string error_reply(const json& id, int code, std::string_view message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return compact_json(reply);
}

}  // namespace quillbeck::mcp
