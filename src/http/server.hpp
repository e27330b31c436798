#pragma once
// The HTTP/1.1 server: listeners on TCP and Unix sockets, one coroutine per connection on its
// own strand, keep-alive, a request body limit, streamed answers and WebSocket upgrades.
//
// Stopping ends accepting, closes connections that wait for their next request (also those in
// the middle of sending a request head) and lets requests in flight finish; their connections
// close after the answer. Streams and WebSockets run until their handlers return.
//
// Server is a handle: copies share one server. All members are safe to call from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "http/handler.hpp"

namespace quillbeck::http {

struct ServerOptions {
  // A request body longer than this is refused with 413 before it is read.
  std::size_t body_limit = kDefaultBodyLimit;
  // A request head (request line and headers) longer than this is answered 431.
  std::uint32_t header_limit = 16 * 1024;
  // Largest WebSocket message accepted from a peer.
  std::size_t websocket_message_limit = 1024 * 1024;
  // Called once per accepted connection, before its first request, on the accepting task.
  std::function<void(ConnectionInfo&)> on_connect;
  // When false, accept errors that concern one connection or a passing shortage of resources
  // (too many open files and the like) are logged and accepting goes on after a short pause;
  // when true, any accept error ends the listener with that error.
  bool stop_on_accept_error = false;
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  Server(asio::any_io_executor executor, Handler handler, ServerOptions options = {});

  // Accepts connections on a listening acceptor until stop(). Completes with success after
  // stop() or with the accept error that ended the listener.
  Task<core::Result<void, error_code>> serve(asio::ip::tcp::acceptor acceptor);
  Task<core::Result<void, error_code>> serve(asio::local::stream_protocol::acceptor acceptor);

  // Ends accepting only; open connections keep being served until they close.
  void stop_accepting();
  // Ends accepting, closes idle connections and lets requests in flight finish.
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
