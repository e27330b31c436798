#pragma once
// The client's inside: the pool of kept-alive connections and one request/answer exchange on a
// connection. Used by client.cpp only.
//
// An Exchange lives on one strand (its own, or the calling session's): every member below is
// called there, except the ClientState pool, which is shared by all exchanges of a client and
// guarded by its mutex.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/client.hpp"
#include "http/url.hpp"

namespace quillbeck::http::detail {

// Runs t on strand and hands its value back (co_spawn needs a default-constructible value).
template <class T>
Task<std::optional<T>> as_optional(Task<T> t) {
  co_return co_await std::move(t);
}
template <class T>
Task<T> run_on(asio::any_io_executor strand, Task<T> t) {
  auto r = co_await asio::co_spawn(strand, as_optional(std::move(t)), asio::use_awaitable);
  co_return std::move(*r);
}

using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket&>;
using Clock = std::chrono::steady_clock;
using Kind = ClientError::Kind;

struct Conn {
  explicit Conn(asio::any_io_executor ex)
      : context(&asio::query(ex, asio::execution::context)), sock(std::move(ex)) {}
  // The context whose thread runs the socket's I/O: a connection is reused only by exchanges
  // running there.
  asio::execution_context* context;
  Socket sock;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buf;
  bool drained = false;  // the last read took less than it had room for
  std::string origin;
  Clock::time_point idle_since;
};

struct ClientState {
  asio::any_io_executor executor;
  ClientOptions options;
  std::unique_ptr<asio::ssl::context> tls;

  mutable std::mutex mu;  // guards idle
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  // A pooled connection to origin, made on `context`, that the peer has neither closed nor
  // written to, or nothing.
  std::unique_ptr<Conn> checkout(const std::string& origin, const asio::execution_context* context);
  void checkin(std::unique_ptr<Conn> c);
};

// The fixed ends of one request, set when it starts.
struct Deadlines {
  std::optional<Clock::time_point> overall;  // the whole answer
  std::optional<Clock::time_point> head;     // the final answer's head, connecting included
};

// The limits of one request, the client's options with the request's replacements applied.
struct Limits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds head;
  std::chrono::milliseconds body_pause;
  std::size_t body;
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  using Parser = bhttp::response_parser<bhttp::buffer_body>;

  Exchange(std::shared_ptr<ClientState> c, asio::any_io_executor s, Limits l)
      : client(std::move(c)), strand(s), limits(l), timer(s) {}
  ~Exchange();

  std::shared_ptr<ClientState> client;
  asio::any_io_executor strand;
  Limits limits;
  std::optional<asio::ip::tcp::resolver> resolver;  // made only when a name is resolved
  std::unique_ptr<Conn> conn;
  std::string wire;  // the request head (and a small body) being written
  std::optional<Parser> parser;
  std::optional<Kind> aborted;
  std::string abort_detail;
  bool finished = false;
  bool overran = false;  // more bytes followed the complete answer
  // The caller's token's callback, dropped when the exchange ends. The callback holds the
  // exchange weakly and posts the abort to the strand, so a late call finds it gone or finished.
  core::CancelRegistration watch;
  static constexpr std::size_t kChunkSize = 64 * 1024;
  std::unique_ptr<char[]> chunk;  // allocated on the first chunked read
  bool chunk_filling = false;     // the parser's body buffer is the chunk, partly filled
  error_code chunk_error;         // a parse error met by chunk_ready(), for read_chunk()

  // One timer serves every expiry: the overall one, the one for the answer's head and that of
  // the current step (connecting, the answer head, one body read). Setting a step's expiry
  // writes a time and re-arms the timer only when it would fire too late; a timer that fires
  // early waits again for what is then due. So a body read costs a clock reading, not a timer
  // operation.
  asio::steady_timer timer;
  std::optional<Clock::time_point> overall_at;
  std::optional<Clock::time_point> head_at;  // cleared once the final answer's head came
  std::optional<Clock::time_point> step_at;
  Kind step_kind = Kind::kTimeout;
  std::optional<Clock::time_point> timer_at;  // the end of the pending wait

  // Arms the deadlines and the token, then connects (or takes a pooled connection), sends the
  // request (its head's text and its body, which must outlive the call) and reads the final
  // answer's head.
  Task<core::Result<void, ClientError>> start(const Url& url, bool tls, const std::string& origin,
                                              std::string head, std::string_view body,
                                              bool head_method, Deadlines deadlines,
                                              std::optional<core::CancellationToken> token);
  Task<core::Result<std::optional<std::string_view>, ClientError>> read_chunk();
  // Whether read_chunk() would complete without a read: parses what is buffered into the chunk
  // buffer, where read_chunk() finds it.
  bool chunk_ready();
  Task<core::Result<std::string, ClientError>> read_all();
  // The body is complete or abandoned; the connection goes back to the pool when reusable.
  void finish(bool reusable);

 private:
  Task<core::Result<void, ClientError>> connect(const Url& url, bool tls);
  Task<error_code> read_body_piece();
  // Points the parser's body buffer at the chunk, unless a fill is under way.
  void begin_chunk();

  ClientError fail(Kind kind, const error_code& ec) const;
  void abort(Kind kind, std::string detail = {});
  void arm(Deadlines deadlines, std::optional<core::CancellationToken> token);
  void disarm();
  void begin_step(Kind kind, std::chrono::milliseconds limit);
  void end_step() { step_at.reset(); }
  void schedule();
  void on_timer();
  error_code parse_buffered();

  template <class Op>
  auto on_stream(Op&& op) {
    return conn->tls ? op(*conn->tls) : op(conn->sock);
  }
};

}  // namespace quillbeck::http::detail
