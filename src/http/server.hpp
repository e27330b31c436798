#pragma once
// The HTTP/1.1 server: listeners on TCP and Unix sockets, one coroutine per connection on its
// own strand, keep-alive, a request body limit, streamed answers and WebSocket upgrades.
//
// Every wait on a client has a deadline (see ServerOptions): one timer per connection, moved
// forward as the connection makes progress; a connection past a deadline is closed without an
// answer. Each listener holds at most `max_connections` open connections, and no more than its
// share of the process's connection budget when the options name one. When it is full and a new
// client waits, the connection that has waited longest without completing a request head is
// closed to make room (an idle keep-alive one, a new one that never spoke or one that sent part
// of a head alike); with none such, accepting pauses until a connection closes or becomes idle.
//
// No accept error ends a listener: a failed accept (too many open files and the like) is logged
// once per burst of failures, and accepting goes on after a short pause.
//
// Stopping ends accepting, closes connections that wait for their next request (also those in
// the middle of sending a request head), cancels the stop token that handlers see through
// Request::stopping() and lets requests in flight finish; their connections close after the
// answer. Connections still open when the grace period ends are closed and their tasks
// cancelled (whatever they await, the handler's own waits included), so every session ends.
//
// Server is a handle: copies share one server. All members are safe to call from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "http/connection_budget.hpp"
#include "http/handler.hpp"

namespace quillbeck::http {

// The log target of the server's lines.
inline constexpr const char* kServerLogTarget = "quillbeck_http::server";

struct ServerOptions {
  // A request body longer than this is refused with 413 before it is read.
  std::size_t body_limit = kDefaultBodyLimit;
  // A request head (request line and headers) longer than this is answered 431.
  std::uint32_t header_limit = 16 * 1024;
  // Largest WebSocket message accepted from a peer.
  std::size_t websocket_message_limit = 1024 * 1024;

  // Deadlines. A connection's first request head must be complete within `head_timeout` of the
  // accept; later ones within `head_timeout` of their first byte, which must come within
  // `idle_timeout` of the previous answer. nullopt turns the limit off (a local socket whose
  // peers are trusted processes). The body and write limits bound each pause of a transfer,
  // not the whole of it, and always apply.
  std::optional<std::chrono::milliseconds> head_timeout = std::chrono::seconds(60);
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(75);
  std::chrono::milliseconds body_read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // How long after stop() requests in flight may run before their connections are closed.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(10);
  // Open connections per listener; see the header comment for what a full listener does.
  std::size_t max_connections = 10000;
  // The process-wide budget every listener of this server draws from; none: no such bound.
  std::shared_ptr<ConnectionBudget> budget;

  // The executors accepted connections run on (a strand of one each): every new connection goes
  // to the one with the fewest open connections of this server, the first among equals. Empty:
  // the server's own executor.
  std::vector<asio::any_io_executor> connection_executors;

  // Called once per accepted connection, before its first request, on the accepting task.
  std::function<void(ConnectionInfo&)> on_connect;
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  Server(asio::any_io_executor executor, Handler handler, ServerOptions options = {});

  // Accepts connections on a listening acceptor until stop() or stop_accepting(), then
  // completes with success. (The error alternative is kept for callers; no accept error ends a
  // listener.)
  Task<core::Result<void, error_code>> serve(asio::ip::tcp::acceptor acceptor);
  Task<core::Result<void, error_code>> serve(asio::local::stream_protocol::acceptor acceptor);

  // Ends accepting only; open connections keep being served until they close.
  void stop_accepting();
  // Ends accepting, closes idle connections, cancels the stop token and lets requests in flight
  // finish within the grace period.
  void stop();
  // Completes once stop() was called and every connection has ended.
  Task<void> join();
  std::size_t connection_count() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

// A listening TCP acceptor bound to endpoint (port 0 picks a free port), with SO_REUSEADDR.
core::Result<asio::ip::tcp::acceptor, error_code> bind_tcp(asio::any_io_executor executor,
                                                           const asio::ip::tcp::endpoint& endpoint);
// A listening Unix stream acceptor bound to path. The caller deals with a stale file at the path
// and with the file's permission bits.
core::Result<asio::local::stream_protocol::acceptor, error_code> bind_unix(
    asio::any_io_executor executor, const std::string& path);

}  // namespace quillbeck::http
