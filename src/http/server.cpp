#include "http/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>

#include "http/websocket.hpp"
#include "http/strand.hpp"
#include "http/wire.hpp"

namespace quillbeck::http {

namespace detail {

class Session;
using Waiter = asio::experimental::concurrent_channel<void(error_code)>;

struct ServerState {
  asio::any_io_executor executor;
  Handler handler;
  ServerOptions options;

  mutable std::mutex mu;  // guards everything below
  std::list<std::weak_ptr<Session>> sessions;
  std::list<std::function<void()>> listener_closers;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool stopped = false;
  bool accept_stopped = false;

  void notify_if_done_locked() {
    if (!stopped || !sessions.empty() || !listener_closers.empty()) return;
    for (auto& w : waiters) w->try_send(error_code{});
    waiters.clear();
  }
};

}  // namespace detail

namespace {

using detail::ServerState;
using Socket = asio::generic::stream_protocol::socket;
using Parser = bhttp::request_parser<bhttp::string_body>;

bool is_protocol_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

namespace detail {

class Session final : public std::enable_shared_from_this<Session>,
                      public BodySource,
                      public BodyWriter {
 public:
  Session(std::shared_ptr<ServerState> state, Socket socket, ConnectionInfo info)
      : state_(std::move(state)),
        sock_(std::move(socket)),
        info_(std::move(info)),
        gone_timer_(sock_.get_executor()),
        linger_timer_(sock_.get_executor()) {}

  std::list<std::weak_ptr<Session>>::iterator registry_pos;

  Task<void> run();

  // Called on the session's strand when the server stops.
  void on_stop() {
    stopping_ = true;
    if (phase_ == Phase::Head) {
      error_code ec;
      sock_.close(ec);
    }
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

  // BodySource
  Task<core::Result<void, BodyError>> read_body() override;

  // BodyWriter
  Task<bool> write(std::string_view chunk) override;
  bool client_gone() const override { return gone_; }
  Task<void> wait_client_gone() override;

 private:
  enum class Phase { Head, Busy, Streaming, Upgraded };

  Task<void> write_simple_error(bhttp::status status);
  Task<bool> send_response(Response& res, bool head_only, unsigned version, bool keep);
  Task<bool> send_stream(Response& res, bool head_only, unsigned version, bool& keep);
  Task<void> upgrade(Response& res);
  Task<void> linger_close();
  void watch_client();
  void mark_gone();

  std::shared_ptr<ServerState> state_;
  Socket sock_;
  ConnectionInfo info_;
  beast::flat_buffer buf_;
  std::string wire_;  // the answer head (and a small body) being written
  std::optional<Parser> parser_;
  Phase phase_ = Phase::Head;
  bool stopping_ = false;
  bool keep_ = true;
  std::optional<BodyError> body_error_;
  bool sent_continue_ = false;
  // Client-gone tracking while an answer is streamed.
  bool chunked_ = true;
  bool gone_ = false;
  bool watching_ = false;
  asio::steady_timer gone_timer_;
  asio::steady_timer linger_timer_;
};

Task<core::Result<void, BodyError>> Session::read_body() {
  if (body_error_) co_return core::Err{*body_error_};
  Parser& p = *parser_;
  if (p.is_done()) co_return core::Ok{};
  auto limit = state_->options.body_limit;
  if (auto len = p.content_length(); len && *len > limit) {
    keep_ = false;
    body_error_ = BodyError{BodyError::Kind::TooLarge, {}};
    co_return core::Err{*body_error_};
  }
  p.body_limit(limit);
  auto& msg = p.get();
  if (!sent_continue_ && msg.version() >= 11 &&
      beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    sent_continue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] =
        co_await asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    if (wec) {
      keep_ = false;
      body_error_ = BodyError{BodyError::Kind::Read, wec.message()};
      co_return core::Err{*body_error_};
    }
  }
  auto ec = co_await read_rest(sock_, buf_, p);
  if (ec) {
    keep_ = false;
    if (ec == bhttp::error::body_limit) {
      body_error_ = BodyError{BodyError::Kind::TooLarge, {}};
    } else {
      body_error_ = BodyError{BodyError::Kind::Read, ec.message()};
    }
    co_return core::Err{*body_error_};
  }
  co_return core::Ok{};
}

void Session::mark_gone() {
  if (gone_) return;
  gone_ = true;
  gone_timer_.cancel();
}

void Session::watch_client() {
  // Waits for the socket to become readable without taking bytes: end of stream or an error
  // means the client went away; pipelined bytes end the watch (they are the next request).
  watching_ = true;
  sock_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      self->mark_gone();
      return;
    }
    char c;
    ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->mark_gone();
    } else if (n < 0) {
      self->watch_client();
    }
  });
}

Task<bool> Session::write(std::string_view chunk) {
  if (gone_) co_return false;
  if (chunk.empty()) co_return true;
  error_code ec;
  if (chunked_) {
    auto [e, n] = co_await asio::async_write(
        sock_, bhttp::make_chunk(asio::const_buffer(chunk.data(), chunk.size())), use_tuple);
    ec = e;
  } else {
    auto [e, n] = co_await asio::async_write(sock_, asio::buffer(chunk.data(), chunk.size()), use_tuple);
    ec = e;
  }
  if (ec) {
    mark_gone();
    co_return false;
  }
  co_return true;
}

Task<void> Session::wait_client_gone() {
  if (gone_) co_return;
  auto [ec] = co_await gone_timer_.async_wait(use_tuple);
  (void)ec;
}

Task<void> Session::write_simple_error(bhttp::status status) {
  bhttp::response<bhttp::string_body> res(status, 11);
  res.keep_alive(false);
  res.prepare_payload();
  wire_.clear();
  append_head(wire_, res);
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(wire_), use_tuple);
  (void)ec;
}

Task<bool> Session::send_response(Response& res, bool head_only, unsigned version, bool keep) {
  auto& msg = res.message;
  msg.version(version);
  auto st = msg.result_int();
  if ((st >= 100 && st < 200) || st == 204 || st == 304) msg.body().clear();
  msg.keep_alive(keep);
  msg.prepare_payload();
  wire_.clear();
  append_head(wire_, msg);
  auto [ec, n] = co_await asio::async_write(
      sock_, message_buffers(wire_, head_only ? std::string_view() : std::string_view(msg.body())),
      use_tuple);
  co_return !ec;
}

Task<bool> Session::send_stream(Response& res, bool head_only, unsigned version, bool& keep) {
  bhttp::response<bhttp::empty_body> head;
  head.base() = std::move(res.message.base());
  head.version(version);
  head.erase(bhttp::field::content_length);
  if (version >= 11) {
    head.chunked(true);
  } else {
    keep = false;  // without chunking the end of the body is the end of the connection
  }
  head.keep_alive(keep);
  wire_.clear();
  append_head(wire_, head);
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(wire_), use_tuple);
  if (ec) co_return false;
  if (head_only) co_return true;

  chunked_ = version >= 11;
  gone_ = false;
  gone_timer_.expires_at(asio::steady_timer::time_point::max());
  phase_ = Phase::Streaming;
  watch_client();
  bool failed = false;
  try {
    co_await res.stream(*this);
  } catch (const std::exception& e) {
    spdlog::error("http stream producer failed: {}", e.what());
    failed = true;
  }
  if (watching_) {
    error_code cec;
    sock_.cancel(cec);
  }
  phase_ = Phase::Busy;
  if (gone_ || failed) co_return false;  // an unfinished body cannot be ended properly
  if (chunked_) {
    auto [e2, n2] = co_await asio::async_write(sock_, bhttp::make_chunk_last(), use_tuple);
    if (e2) co_return false;
  }
  co_return true;
}

Task<void> Session::upgrade(Response& res) {
  phase_ = Phase::Upgraded;
  WsStream ws(std::move(sock_));
  ws.read_message_max(state_->options.websocket_message_limit);
  // Bounds the closing handshake, so a peer that never answers a Close cannot hold the task.
  beast::websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(10);
  limits.idle_timeout = beast::websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto [ec] = co_await ws.async_accept(parser_->get(), use_tuple);
  if (ec) co_return;
  try {
    co_await res.upgrade(WebSocket(std::move(ws)));
  } catch (const std::exception& e) {
    spdlog::error("websocket handler failed: {}", e.what());
  }
}

Task<void> Session::linger_close() {
  // Stops sending, then reads and drops what the client still sends for a short while, so that
  // an answer sent before the whole request was read reaches the client instead of being lost
  // to a reset caused by unread bytes.
  error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  linger_timer_.expires_after(std::chrono::seconds(2));
  linger_timer_.async_wait([self = shared_from_this()](error_code e) {
    if (!e) {
      error_code ignored;
      self->sock_.close(ignored);
    }
  });
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (drained < 16 * 1024 * 1024) {
    auto [e, n] = co_await sock_.async_read_some(asio::buffer(scratch), use_tuple);
    if (e) break;
    drained += n;
  }
  linger_timer_.cancel();
}

Task<void> Session::run() {
  const auto& opts = state_->options;
  bool clean_close = false;
  for (;;) {
    if (stopping_) {
      clean_close = true;
      break;
    }
    parser_.emplace();
    parser_->header_limit(opts.header_limit);
    parser_->body_limit(boost::none);
    body_error_.reset();
    sent_continue_ = false;
    keep_ = true;
    phase_ = Phase::Head;
    auto ec = co_await read_head(sock_, buf_, *parser_);
    phase_ = Phase::Busy;
    if (ec) {
      if (is_protocol_error(ec)) {
        spdlog::debug("http connection ended: {}", ec.message());
        co_await write_simple_error(ec == bhttp::error::header_limit
                                        ? bhttp::status::request_header_fields_too_large
                                        : bhttp::status::bad_request);
        co_await linger_close();
      }
      break;
    }
    auto& msg = parser_->get();
    const bool head_only = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version() == 10 ? 10 : 11;
    Request req(msg, info_, this);
    Response res;
    try {
      res = co_await state_->handler(req);
    } catch (const std::exception& e) {
      spdlog::error("http handler failed: {}", e.what());
      res = Response::empty(bhttp::status::internal_server_error);
    }
    if (res.upgrade) {
      co_await upgrade(res);
      co_return;
    }
    bool keep = keep_ && msg.keep_alive() && !stopping_;
    bool unread_body = !parser_->is_done();
    if (keep && unread_body) {
      // The handler ignored the body; read it past (within the limit) to reach the next request.
      auto r = co_await read_body();
      keep = r.has_value();
    }
    bool ok = res.stream ? co_await send_stream(res, head_only, version, keep)
                         : co_await send_response(res, head_only, version, keep);
    if (!ok) break;
    if (!keep || stopping_) {
      if (!parser_->is_done()) {
        co_await linger_close();
      } else {
        clean_close = true;
      }
      break;
    }
  }
  if (clean_close && sock_.is_open()) {
    error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
  }
  error_code ec;
  sock_.close(ec);
}

}  // namespace detail

namespace {

using detail::Session;

void log_session_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("http connection task failed: {}", ex.what());
  }
}

void start_session(const std::shared_ptr<ServerState>& state, Socket socket, ConnectionInfo info) {
  auto session = std::make_shared<Session>(state, std::move(socket), std::move(info));
  {
    std::lock_guard lock(state->mu);
    state->sessions.push_front(session);
    session->registry_pos = state->sessions.begin();
    if (state->stopped) asio::post(session->executor(), [session] { session->on_stop(); });
  }
  auto ex = session->executor();
  asio::co_spawn(
      ex,
      [session]() -> Task<void> { co_await session->run(); },
      [session, state](std::exception_ptr e) mutable {
        log_session_end(e);
        std::lock_guard lock(state->mu);
        state->sessions.erase(session->registry_pos);
        state->notify_if_done_locked();
      });
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

template <class Acceptor, class Fill>
Task<core::Result<void, error_code>> accept_loop(std::shared_ptr<ServerState> state,
                                                 std::shared_ptr<Acceptor> acceptor, Fill fill) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Socket socket(make_io_strand(state->executor));
    auto [ec] = co_await acceptor->async_accept(socket, use_tuple);
    if (ec) {
      {
        std::lock_guard lock(state->mu);
        if (state->stopped || state->accept_stopped) co_return core::Ok{};
      }
      if (ec == asio::error::operation_aborted) co_return core::Ok{};
      if (state->options.stop_on_accept_error || !transient_accept_error(ec)) {
        co_return core::Err{ec};
      }
      spdlog::warn("http accept failed: {}", ec.message());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      auto [pec] = co_await pause.async_wait(use_tuple);
      (void)pec;
      continue;
    }
    ConnectionInfo info;
    fill(socket, info);
    if (state->options.on_connect) state->options.on_connect(info);
    start_session(state, std::move(socket), std::move(info));
  }
}

template <class Acceptor>
Task<void> close_acceptor(std::shared_ptr<Acceptor> acc) {
  error_code ec;
  acc->close(ec);
  co_return;
}

template <class Acceptor, class Fill>
Task<core::Result<void, error_code>> serve_on(std::shared_ptr<ServerState> state,
                                              Acceptor acceptor, Fill fill) {
  auto strand = make_io_strand(state->executor);
  auto acc = std::make_shared<Acceptor>(std::move(acceptor));
  std::list<std::function<void()>>::iterator pos;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped || state->accept_stopped) co_return core::Ok{};
    state->listener_closers.push_front([strand, acc] {
      asio::post(strand, [acc] {
        error_code ec;
        acc->close(ec);
      });
    });
    pos = state->listener_closers.begin();
  }
  auto result = co_await asio::co_spawn(strand, accept_loop(state, acc, fill), asio::use_awaitable);
  {
    // Closing happens on the listener's strand, where a closer posted by stop() also runs.
    co_await asio::co_spawn(strand, close_acceptor(acc), asio::use_awaitable);
    std::lock_guard lock(state->mu);
    state->listener_closers.erase(pos);
    state->notify_if_done_locked();
  }
  co_return result;
}

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>()) {
  state_->executor = std::move(executor);
  state_->handler = std::move(handler);
  state_->options = std::move(options);
}

Task<core::Result<void, error_code>> Server::serve(asio::ip::tcp::acceptor acceptor) {
  return serve_on(state_, std::move(acceptor), [](Socket& s, ConnectionInfo& info) {
    error_code ec;
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    auto to_tcp = [](const asio::generic::stream_protocol::endpoint& g) {
      asio::ip::tcp::endpoint ep;
      if (g.size() <= ep.capacity()) {
        std::memcpy(ep.data(), g.data(), g.size());
        ep.resize(g.size());
      }
      return ep;
    };
    auto remote = s.remote_endpoint(ec);
    if (!ec) info.remote = to_tcp(remote);
    auto local = s.local_endpoint(ec);
    if (!ec) info.local = to_tcp(local);
  });
}

Task<core::Result<void, error_code>> Server::serve(asio::local::stream_protocol::acceptor acceptor) {
  return serve_on(state_, std::move(acceptor), [](Socket& s, ConnectionInfo& info) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        len == sizeof cred) {
      info.peer = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
  });
}

void Server::stop_accepting() {
  std::lock_guard lock(state_->mu);
  for (auto& close : state_->listener_closers) close();
  state_->accept_stopped = true;
}

void Server::stop() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->stopped = true;
      for (auto& close : state_->listener_closers) close();
    }
    for (auto& w : state_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    state_->notify_if_done_locked();
  }
  for (auto& s : live) {
    auto ex = s->executor();
    asio::post(ex, [s] { s->on_stop(); });
  }
}

Task<void> Server::join() {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<detail::Waiter>(ex, 1);
  {
    std::lock_guard lock(state_->mu);
    state_->waiters.push_back(waiter);
    state_->notify_if_done_locked();
  }
  auto [ec] = co_await waiter->async_receive(use_tuple);
  (void)ec;
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

core::Result<asio::ip::tcp::acceptor, error_code> bind_tcp(asio::any_io_executor executor,
                                                           const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acc(executor);
  error_code ec;
  acc.open(endpoint.protocol(), ec);
  if (ec) return core::Err{ec};
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(endpoint, ec);
  if (ec) return core::Err{ec};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Err{ec};
  return acc;
}

core::Result<asio::local::stream_protocol::acceptor, error_code> bind_unix(
    asio::any_io_executor executor, const std::string& path) {
  asio::local::stream_protocol::acceptor acc(executor);
  error_code ec;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return core::Err{error_code(ENAMETOOLONG, boost::system::system_category())};
  }
  asio::local::stream_protocol::endpoint ep(path);
  acc.open(ep.protocol(), ec);
  if (ec) return core::Err{ec};
  acc.bind(ep, ec);
  if (ec) return core::Err{ec};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Err{ec};
  return acc;
}

}  // namespace quillbeck::http
