// A message posted to the MCP server. What reads as a message has the shape its kind promises;
// a reply to it is one JSON-RPC object that carries its id back unchanged; the arguments of a tool
// call go through the tool's own reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_strict.hpp"
#include "fuzz_input.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/tools.hpp"

using namespace quillbeck;
using nlohmann::json;

namespace {

// Replies are read by the client's own parser, which has no nesting limit of ours: read them with
// the plain one.
void check_reply(const std::string& reply, const json& id, const char* member) {
  const json back = json::parse(reply, nullptr, /*allow_exceptions=*/false);
  QB_FUZZ_CHECK(back.is_object() && back.size() == 3);
  QB_FUZZ_CHECK(back.value("jsonrpc", "") == "2.0");
  QB_FUZZ_CHECK(back.contains("id") && back["id"] == id);
  QB_FUZZ_CHECK(back.contains(member));
}

void read_tool_arguments(const json& params) {
  if (!params.is_object()) return;
  auto name = params.find("name");
  auto args = params.find("arguments");
  if (name == params.end() || !name->is_string() || args == params.end()) return;
  const auto& tool = name->get_ref<const std::string&>();
  if (tool == "estimate_cost") {
    (void)mcp::read_estimate_cost_args(*args);
  } else if (tool == "request_preapproval") {
    if (auto a = mcp::read_preapproval_args(*args); a && a->estimated_cost_usd >= 0.0) {
      QB_FUZZ_CHECK(mcp::dollars_to_cents(a->estimated_cost_usd) >= 0);
    }
  } else {
    (void)mcp::read_agent_args(*args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = mcp::read_message(fuzz::Input(data, size).rest());
  if (!msg) {
    QB_FUZZ_CHECK(!msg.error().empty());
    return 0;
  }
  switch (msg->kind) {
    case mcp::Incoming::Kind::kRequest:
      QB_FUZZ_CHECK(msg->id.is_string() || msg->id.is_number_integer());
      break;
    case mcp::Incoming::Kind::kNotification:
      QB_FUZZ_CHECK(msg->id.is_null());
      break;
    case mcp::Incoming::Kind::kResponse:
      QB_FUZZ_CHECK(msg->id.is_string() || msg->id.is_number_integer());
      QB_FUZZ_CHECK(msg->method.empty() && msg->params.is_null());
      return 0;
  }
  if (msg->kind == mcp::Incoming::Kind::kRequest) {
    check_reply(mcp::result_reply(msg->id, msg->params), msg->id, "result");
    check_reply(mcp::error_reply(msg->id, -32601, "method not found: " + msg->method), msg->id,
                "error");
  }
  if (msg->method == "tools/call") read_tool_arguments(msg->params);
  return 0;
}
