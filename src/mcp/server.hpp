#pragma once
// The MCP server over HTTP with server-sent events (MCP revision 2024-11-05).
//
//   GET  /sse                      opens a session: an event stream whose first event,
//                                  "endpoint", names "/message?sessionId=<id>"; every reply of
//                                  the session follows as a "message" event (compact JSON on one
//                                  data line), and a comment line after 15 s without output
//   POST /message?sessionId=<id>   one JSON-RPC message for the session: 202 with an empty body
//                                  once accepted (notifications included), the reply on the
//                                  stream; 400 for a body that is no JSON-RPC message (batches
//                                  included) or a missing id, 404 for an unknown session, 413
//                                  for a body over the limit, 429 when the session already owes
//                                  its maximum of replies
//
// Methods: initialize (answered with protocol version 2024-11-05 whatever the client offers),
// ping ({}), tools/list, tools/call; others -32601. A session that has not seen initialize still
// serves tool calls (a client that reconnects does not initialise again). Each tools/call runs in
// a task of its own, so a pre-approval that waits minutes never holds up the session's other
// calls; a dropped stream closes its session and drops replies still to come. Origin and Host
// are checked first (guard.hpp).
//
// McpHttpServer is a handle; all members are safe to call from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "config/schema.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "http/server.hpp"
#include "mcp/service.hpp"

namespace quillbeck::mcp {

inline constexpr const char* kLogTarget = "quillbeck_mcp::server";

struct McpServerOptions {
  // A comment line goes on an event stream after this long without output.
  std::chrono::milliseconds keepalive{std::chrono::seconds(15)};
  // Replies a session may owe at once (calls running and replies not yet written).
  std::size_t max_pending = 256;
  http::ServerOptions http;
};

namespace detail {
struct McpState;
}

class McpHttpServer {
 public:
  // `check_host`: the listener is bound to a loopback address (see guard.hpp).
  McpHttpServer(asio::any_io_executor executor, QuillbeckMcpService service, bool check_host,
                McpServerOptions options = {});

  Task<core::Result<void, http::error_code>> serve(asio::ip::tcp::acceptor acceptor);
  // Closes every session and stops the HTTP server (see http::Server::stop).
  void stop();
  Task<void> join();
  std::size_t session_count() const;

 private:
  std::shared_ptr<detail::McpState> state_;
  http::Server server_;
};

// The failure of the server task; `message` is what the daemon logs, `cause` the lower layer's.
struct RunError {
  std::string message;
  std::string cause;
  const std::string& to_string() const { return message; }
};

// The server task: checks that something exists at the SDK socket path, builds the client and
// the service, binds the listener and serves until `stop` is cancelled (then ends without error).
// `on_listening`, when set, is called with the bound endpoint.
Task<core::Result<void, RunError>> run_http(
    asio::ip::tcp::endpoint listen, std::string socket_path, std::string bearer,
    std::string agent_id, core::CancellationToken stop, McpServerOptions options = {},
    std::function<void(const asio::ip::tcp::endpoint&)> on_listening = {});

// The MCP step of the daemon's start-up, run once the SDK socket is bound.
class McpServer {
 public:
  explicit McpServer(asio::any_io_executor executor, McpServerOptions options = {});

  // Nothing when `cfg.enabled` is false. Otherwise parses the listen address (its failure ends
  // start-up), warns when it is not loopback, starts the server task with the agent id
  // "mcp-http" and logs that it listens; the task logs its own failure and ends.
  core::Result<void, std::string> start(const config::McpHttpCfg& cfg, std::string sdk_socket_path,
                                        std::string bearer);
  // Ends the task (the daemon never does; its tests do).
  void stop() { stop_.cancel(); }

 private:
  asio::any_io_executor executor_;
  McpServerOptions options_;
  core::CancellationToken stop_;
};

}  // namespace quillbeck::mcp
