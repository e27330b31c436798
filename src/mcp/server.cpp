/*
 * Carries JSON-RPC over two routes: GET /sse opens a session and keeps its event stream, POST
 * /message hands that session one message. A POST is answered with a bare status, while the
 * JSON-RPC reply goes through the session's deliver() and leaves on the stream. Handlers, streams
 * and the server handle share one McpState by shared_ptr; tool calls run as separate tasks that
 * hold their own copies of what they need. run_http wires client, service and listener together
 * and lives until its token is cancelled, and McpServer::start launches it in the background.
 */
#include "mcp/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <sstream>

#include "core/log.hpp"
#include "http/listen_address.hpp"
#include "http/router.hpp"
#include "http/strand.hpp"
#include "http/url.hpp"
#include "mcp/guard.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"

namespace quillbeck::mcp {

namespace detail {
// What the route handlers and open streams share. They hold it by shared_ptr, so it outlives the
// McpHttpServer handle if a stream is still finishing.
struct McpState {
  // Members are initialised in declaration order, so `options` must stay declared before
  // `sessions`, which reads max_pending from it.
  McpState(asio::any_io_executor ex, QuillbeckMcpService s, McpServerOptions o)
      : executor(std::move(ex)),
        service(std::move(s)),
        options(std::move(o)),
        sessions(options.max_pending) {}
  asio::any_io_executor executor;
  QuillbeckMcpService service;
  McpServerOptions options;
  SessionTable sessions;
};
}  // namespace detail

namespace {

using detail::McpState;
using http::bhttp::status;
using nlohmann::json;

// One tools/call, run in a task of its own; its reply goes to the session (dropped there once
// the session has closed).
Task<void> run_tool_call(QuillbeckMcpService service, std::shared_ptr<McpSession> session, json id,
                         std::string name, std::optional<json> arguments) {
  // Stays empty only if call_tool throws. The request has already been accepted with 202, so the
  // client still has to get a reply on the stream.
  std::optional<core::Result<ToolResult, ProtocolError>> result;
  try {
    result = co_await service.call_tool(std::move(name), std::move(arguments));
  } catch (const std::exception& e) {
    core::logger(kLogTarget)->error("MCP tool call failed: {}", e.what());
  }
  if (!result) {
    session->deliver(error_reply(id, kInternalError, "internal error"));
    co_return;
  }
  // A ProtocolError, such as an unknown tool, becomes a JSON-RPC error. A tool that ran and failed
  // can come back as a ToolResult with isError true, and that is sent as a normal result.
  auto& outcome = *result;
  if (outcome) {
    session->deliver(result_reply(id, outcome->to_json()));
  } else {
    session->deliver(error_reply(id, outcome.error().code, outcome.error().to_string()));
  }
}

// Starts a tools/call; a reply that needs no daemon request goes to the session at once.
void start_tool_call(McpState& st, const std::shared_ptr<McpSession>& session, Incoming& msg) {
  // Absent params are null, so they are refused here as well.
  if (!msg.params.is_object()) {
    session->deliver(error_reply(msg.id, kInvalidParams, "invalid params: expected an object"));
    return;
  }
  auto name = msg.params.find("name");
  if (name == msg.params.end() || !name->is_string()) {
    session->deliver(
        error_reply(msg.id, kInvalidParams, "invalid params: \"name\" must be a string"));
    return;
  }
  std::optional<json> arguments;
  // Absent arguments stay nullopt, which call_tool can tell from an explicit null. Moving the
  // value out leaves the `name` iterator valid, since no key is erased.
  if (auto a = msg.params.find("arguments"); a != msg.params.end()) arguments = std::move(*a);
  // Each call gets a strand of its own and this function returns at once. run_tool_call takes its
  // parameters by value because msg belongs to the POST handler, which may finish long before the
  // tool does.
  asio::co_spawn(http::make_io_strand(st.executor),
                 run_tool_call(st.service, session, std::move(msg.id), name->get<std::string>(),
                               std::move(arguments)),
                 core::log_task_failure_handler(kLogTarget, "MCP tool call failed"));
}

// The caller must have reserved a reply slot: each branch either delivers one reply or starts the
// path that will. msg may be moved from afterwards.
void handle_request(McpState& st, const std::shared_ptr<McpSession>& session, Incoming& msg) {
  if (msg.method == "tools/call") {
    start_tool_call(st, session, msg);
  } else if (msg.method == "initialize") {
    session->deliver(result_reply(msg.id, st.service.get_info()));
  } else if (msg.method == "ping") {
    session->deliver(result_reply(msg.id, json::object()));
  } else if (msg.method == "tools/list") {
    session->deliver(result_reply(msg.id, st.service.list_tools()));
  } else {
    session->deliver(error_reply(msg.id, kMethodNotFound, "method not found: " + msg.method));
  }
}

// The first match wins: "sessionId=a&sessionId=b" gives "a".
std::optional<std::string> session_id_of(std::string_view query) {
  for (auto& [k, v] : http::parse_form(query)) {
    if (k == "sessionId") return std::move(v);
  }
  return std::nullopt;
}

// The session is looked up before the body is read, so an unknown session gets 404 even when the
// body is invalid too.
Task<http::Response> post_message(std::shared_ptr<McpState> st, http::Request& req) {
  auto id = session_id_of(req.query());
  if (!id) co_return http::Response::text(status::bad_request, "missing sessionId");
  auto session = st->sessions.find(*id);
  if (!session) co_return http::Response::text(status::not_found, "unknown session");
  auto body = co_await req.read_body();
  if (!body) {
    if (body.error().kind == http::BodyError::Kind::kTooLarge) {
      co_return http::Response::text(status::payload_too_large, "message too large");
    }
    co_return http::Response::text(status::bad_request, body.error().to_string());
  }
  auto msg = read_message(*body);
  if (!msg) co_return http::Response::text(status::bad_request, msg.error());
  // Notifications and responses owe no reply, so they take no slot and are accepted even when the
  // session is at its limit.
  if (msg->kind == Incoming::Kind::kRequest) {
    // reserve() also fails on a closed session, which can happen while read_body is suspended.
    // closed() tells that case (404) from a full one (429).
    if (!session->reserve()) {
      if (session->closed()) co_return http::Response::text(status::not_found, "unknown session");
      co_return http::Response::text(status::too_many_requests, "too many pending messages");
    }
    handle_request(*st, session, *msg);
  }
  co_return http::Response::empty(status::accepted);
}

// The event stream of one session, opened here so that a stream whose head never reached the
// client (or a HEAD request, which gets no body) leaves no session behind. Whatever ends the
// writer (the client gone, a failed write, the server stopping, an exception), the session goes
// with it.
Task<void> stream_session(std::shared_ptr<McpState> st, core::CancellationToken stopping,
                          http::BodyWriter& writer) {
  auto session = st->sessions.open();
  // Removes the session on every way out of the coroutine, exceptions included. `remove` is
  // declared after `session` and so destroyed before it, which keeps the referenced id valid
  // during the removal.
  struct Remove {
    McpState& st;
    const std::string& id;
    ~Remove() { st.sessions.remove(id); }
  } remove{*st, session->id()};
  co_await session->run_writer(writer, std::move(stopping), st->options.keepalive);
}

// The lambda runs when the body is written, after this function has returned, so it captures the
// state and the stopping token and not the request.
http::Response open_stream(const std::shared_ptr<McpState>& st, http::Request& req) {
  auto res =
      http::Response::streaming(status::ok, [st, stopping = req.stopping()](http::BodyWriter& w) {
        // The captures go in as by-value parameters, so the coroutine's frame owns them and does
        // not depend on the lambda's lifetime.
        return stream_session(st, stopping, w);
      });
  (void)res.set(http::bhttp::field::content_type, "text/event-stream");
  (void)res.set(http::bhttp::field::cache_control, "no-cache");
  return res;
}

http::Handler make_handler(const std::shared_ptr<McpState>& st, bool check_host) {
  http::Router router;
  router.get("/sse",
             [st](http::Request& req) -> Task<http::Response> { co_return open_stream(st, req); });
  router.post("/message", [st](http::Request& req) -> Task<http::Response> {
    co_return co_await post_message(st, req);
  });
  // The guard wraps both routes: a refused request gets 403 before any session is opened or looked
  // up.
  router.layer(origin_guard(check_host));
  return std::move(router).handler();
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

}  // namespace

// state_ is declared before server_, so make_handler receives a finished state. The executor is
// copied, not moved, because both members need it.
McpHttpServer::McpHttpServer(asio::any_io_executor executor, QuillbeckMcpService service,
                             bool check_host, McpServerOptions options)
    : state_(std::make_shared<detail::McpState>(executor, std::move(service), options)),
      server_(executor, make_handler(state_, check_host), options.http) {}

Task<core::Result<void, http::error_code>> McpHttpServer::serve(asio::ip::tcp::acceptor acceptor) {
  co_return co_await server_.serve(std::move(acceptor));
}

void McpHttpServer::stop() {
  state_->sessions.close_all();
  server_.stop();
}

Task<void> McpHttpServer::join() { co_await server_.join(); }

std::size_t McpHttpServer::session_count() const { return state_->sessions.size(); }

Task<core::Result<void, RunError>> run_http(
    asio::ip::tcp::endpoint listen, std::string socket_path, std::string bearer,
    std::string agent_id, core::CancellationToken stop, McpServerOptions options,
    std::function<void(const asio::ip::tcp::endpoint&)> on_listening) {
  // The error_code overload keeps a failed lookup from throwing. The path itself is examined
  // without following a symlink, and what kind of file it is does not matter here.
  std::error_code fec;
  const bool present = std::filesystem::symlink_status(socket_path, fec).type() !=
                       std::filesystem::file_type::not_found;
  if (fec || !present) {
    co_return core::Err(RunError{"SDK UDS not found at " + socket_path +
                                     " \xE2\x80\x94 run `quillbeck init` then `quillbeck start` to "
                                     "bring up the daemon.",
                                 {}});
  }
  auto executor = co_await asio::this_coro::executor;
  auto client = std::make_shared<UdsSnapshotClient>(executor, socket_path, std::move(bearer), stop);
  QuillbeckMcpService service(client, std::move(agent_id));
  // Binding comes before the server is built, so a busy port ends the task with an error and
  // nothing to shut down.
  auto acceptor = http::bind_tcp(executor, listen);
  if (!acceptor) {
    co_return core::Err(
        RunError{"bind MCP SSE server on " + endpoint_text(listen), acceptor.error().message()});
  }
  // With port 0 in `listen` the system picks the port; local_endpoint() holds the real one.
  if (on_listening) on_listening(acceptor->local_endpoint());
  McpHttpServer server(executor, std::move(service), listen.address().is_loopback(),
                       std::move(options));
  // Spawned instead of awaited, so that this coroutine can wait for `stop`. A listener that ends
  // early is logged, and run_http still goes on waiting.
  asio::co_spawn(executor, server.serve(std::move(*acceptor)),
                 [](std::exception_ptr e, core::Result<void, http::error_code> r) {
                   core::log_task_failure(kLogTarget, "MCP listener failed", e);
                   if (!e && !r) {
                     core::logger(kLogTarget)->error("MCP listener ended: {}", r.error().message());
                   }
                 });
  // `server` lives in this frame while the spawned serve() uses it, so stop() and join() both have
  // to run before returning.
  co_await stop.cancelled();
  server.stop();
  co_await server.join();
  co_return core::Ok{};
}

McpServer::McpServer(asio::any_io_executor executor, McpServerOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

core::Result<void, std::string> McpServer::start(const config::McpHttpCfg& cfg,
                                                 std::string sdk_socket_path, std::string bearer) {
  if (!cfg.enabled) return core::Ok{};
  // Only a bad address is returned to the caller. A missing socket or a busy port shows up later,
  // in the log line of the spawned task.
  auto addr = http::parse_listen_address(cfg.bind, cfg.port);
  if (!addr) return core::Err(std::move(addr).error());
  const std::string text = endpoint_text(*addr);
  auto log = core::logger(kLogTarget);
  // A non-loopback address is allowed after the warning; run_http turns the Host check off for the
  // same address.
  if (!addr->address().is_loopback()) {
    log->warn(
        "mcp_http bound to non-loopback {}: the SSE MCP surface is UNAUTHENTICATED (the MCP "
        "server offers no hook for authenticating incoming requests) \xE2\x80\x94 front it with an "
        "authenticating reverse proxy or bind to loopback",
        text);
  }
  // Logged before the task can run, so that a task failing at once logs after this line.
  log->info("mcp_http (SSE) listening on {}", text);
  // The coroutine takes its arguments by value, the stop token included, and the completion
  // handler captures nothing, so the task does not refer back to this McpServer.
  auto task =
      run_http(*addr, std::move(sdk_socket_path), std::move(bearer), "mcp-http", stop_, options_);
  asio::co_spawn(
      executor_, std::move(task), [](std::exception_ptr e, core::Result<void, RunError> r) {
        if (e) {
          core::log_task_failure(kLogTarget, "mcp_http server exited", e);
        } else if (!r) {
          core::logger(kLogTarget)->error("mcp_http server exited: {}", r.error().to_string());
        }
      });
  return core::Ok{};
}

}  // namespace quillbeck::mcp
