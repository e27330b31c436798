#include "http/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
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
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "http/fields.hpp"
#include "http/strand.hpp"
#include "http/websocket.hpp"
#include "http/wire.hpp"

namespace quillbeck::http {

namespace detail {

class Session;
using Waiter = asio::experimental::concurrent_channel<void(error_code)>;

// One listener's open connections; the fields are guarded by ServerState::mu.
struct ListenerState {
  std::size_t open = 0;
  bool paused = false;     // the accept loop waits on `wake` for a connection to close
  bool saturated = false;  // reached the limit and has not fallen to half of it since (logged)
  std::shared_ptr<Waiter> wake;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(std::move(ex)),
        handler(std::move(h)),
        options(std::move(o)),
        grace_strand(make_io_strand(executor)),
        grace_timer(grace_strand) {
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
  }

  asio::any_io_executor executor;
  Handler handler;
  ServerOptions options;
  core::CancellationToken stopping;  // cancelled by the first stop()
  asio::any_io_executor grace_strand;
  asio::steady_timer grace_timer;  // used on grace_strand only

  mutable std::mutex mu;  // guards everything below
  std::list<std::weak_ptr<Session>> sessions;
  std::list<std::function<void()>> listener_closers;
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool stopped = false;
  bool accept_stopped = false;
  bool finished = false;  // stopped, and every connection and listener has ended

  void notify_if_done_locked() {
    if (!stopped || !sessions.empty() || !listener_closers.empty()) return;
    for (auto& w : waiters) w->try_send(error_code{});
    waiters.clear();
    if (!finished) {
      finished = true;
      asio::post(grace_strand, [self = shared_from_this()] { self->grace_timer.cancel(); });
    }
  }

  void start_grace();
  void abort_sessions();
};

}  // namespace detail

namespace {

using detail::ListenerState;
using detail::ServerState;
using Socket = asio::generic::stream_protocol::socket;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return core::logger(kServerLogTarget); }

bool is_protocol_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Whether the body of a request has one meaning (RFC 9112 §6.1, §6.3): with a Transfer-Encoding
// the last coding must be chunked (applied once) and the message HTTP/1.1; the parser already
// refuses a Content-Length beside a chunked coding. Anything else may be read one way here and
// another way by whatever else is on the path, so it is refused.
bool framing_is_sound(const Parser& p) {
  const auto& msg = p.get();
  if (msg.find(bhttp::field::transfer_encoding) == msg.end()) return true;
  return p.chunked() && msg.version() >= 11;
}

}  // namespace

namespace detail {

class Session final : public std::enable_shared_from_this<Session>,
                      public BodySource,
                      public BodyWriter {
 public:
  Session(std::shared_ptr<ServerState> state, std::shared_ptr<ListenerState> listener,
          Socket socket, ConnectionInfo info)
      : listener(std::move(listener)),
        state_(std::move(state)),
        sock_(std::move(socket)),
        io_(*this),
        info_(std::move(info)),
        deadline_timer_(sock_.get_executor()),
        gone_timer_(sock_.get_executor()),
        linger_timer_(sock_.get_executor()) {}

  std::list<std::weak_ptr<Session>>::iterator registry_pos;
  const std::shared_ptr<ListenerState> listener;

  Task<void> run();

  // Called on the session's strand when the server stops: a connection that waits for a
  // request is closed; one busy with a request closes after its answer.
  void on_stop() {
    stopping_ = true;
    if (phase_ == Phase::Idle || phase_ == Phase::Head) close_socket();
  }
  // Called on the session's strand when the grace period after stop() is over.
  void on_abort() {
    stopping_ = true;
    mark_gone();
    if (phase_ == Phase::Upgraded) {
      // The socket belongs to the WebSocket now; shutting it down ends the handler's I/O.
      if (upgraded_fd_ >= 0) ::shutdown(upgraded_fd_, SHUT_RDWR);
      return;
    }
    close_socket();
  }

  asio::any_io_executor executor() { return sock_.get_executor(); }

  // BodySource
  Task<core::Result<void, BodyError>> read_body() override;

  // BodyWriter
  Task<bool> write(std::string_view chunk) override;
  bool client_gone() const override { return gone_; }
  Task<void> wait_client_gone() override;

 private:
  // Idle: waiting for the first byte of a request; Head: the rest of its head; Busy: the
  // handler runs or the answer is written; Body: the handler reads the body.
  enum class Phase { Idle, Head, Busy, Body, Streaming, Upgraded };

  // The socket as the message reading and writing functions see it: each read and each write
  // first sets the deadline that fits the phase.
  class Io {
   public:
    using executor_type = Socket::executor_type;
    explicit Io(Session& s) : s_(s) {}
    executor_type get_executor() { return s_.sock_.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
      s_.before_read();
      return s_.sock_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
      s_.set_deadline(s_.state_->options.write_timeout);
      return s_.sock_.async_write_some(buffers, std::forward<Token>(token));
    }

   private:
    Session& s_;
  };

  void before_read();
  void set_deadline(Clock::duration limit);
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  void arm_timer(Clock::time_point at);
  void on_timer();
  void close_socket() {
    error_code ec;
    sock_.close(ec);
  }

  Task<void> write_simple_error(bhttp::status status);
  Task<bool> send_response(Response& res, bool head_only, unsigned version, bool keep);
  Task<bool> send_stream(Response& res, bool head_only, unsigned version, bool& keep);
  Task<void> upgrade(Response& res);
  Task<void> linger_close();
  void watch_client();
  void mark_gone();

  std::shared_ptr<ServerState> state_;
  Socket sock_;
  Io io_;
  ConnectionInfo info_;
  beast::flat_buffer buf_;
  std::string wire_;  // the answer head (and a small body) being written
  std::optional<Parser> parser_;
  Phase phase_ = Phase::Idle;
  bool stopping_ = false;
  bool keep_ = true;
  std::optional<BodyError> body_error_;
  bool sent_continue_ = false;
  // The deadline of the I/O under way (max: none) and the one timer that enforces it. The
  // timer's pending wait may end before the deadline (it then waits again) or a little after.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_ = Clock::time_point::max();  // max: no wait pending
  std::uint64_t timer_generation_ = 0;
  bool timed_out_ = false;
  asio::steady_timer deadline_timer_;
  int upgraded_fd_ = -1;
  // Client-gone tracking while an answer is streamed.
  bool chunked_ = true;
  bool gone_ = false;
  bool watching_ = false;
  asio::steady_timer gone_timer_;
  asio::steady_timer linger_timer_;
};

void Session::before_read() {
  const auto& opts = state_->options;
  if (phase_ == Phase::Body) {
    set_deadline(opts.body_read_timeout);
  } else if (phase_ == Phase::Idle) {
    if (buf_.size() == 0 && !parser_->got_some()) {
      if (opts.idle_timeout) set_deadline(*opts.idle_timeout);
      return;
    }
    // The first bytes of a request came: from now on the head must be complete in time.
    phase_ = Phase::Head;
    if (opts.head_timeout) {
      set_deadline(*opts.head_timeout);
    } else {
      clear_deadline();
    }
  }
}

void Session::set_deadline(Clock::duration limit) {
  deadline_ = Clock::now() + limit;
  // A wait that ends before the deadline looks again then; one that ends after it, by no more
  // than a quarter of the limit, is kept too. So the usual round of a keep-alive connection
  // (idle, head, answer) costs a clock read per step and no timer operation.
  if (armed_at_ <= deadline_ + limit / 4) return;
  arm_timer(deadline_);
}

void Session::arm_timer(Clock::time_point at) {
  armed_at_ = at;
  deadline_timer_.expires_at(at);
  deadline_timer_.async_wait([self = shared_from_this(), gen = ++timer_generation_](error_code ec) {
    if (gen != self->timer_generation_) return;  // a later arming replaced this wait
    self->armed_at_ = Clock::time_point::max();
    if (!ec) self->on_timer();
  });
}

void Session::on_timer() {
  if (deadline_ == Clock::time_point::max()) return;  // nothing under way; armed on next use
  if (Clock::now() < deadline_) {
    arm_timer(deadline_);
    return;
  }
  timed_out_ = true;
  log()->debug("http connection closed: the client was too slow");
  close_socket();
}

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
        co_await asio::async_write(io_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    clear_deadline();
    if (wec) {
      keep_ = false;
      body_error_ = BodyError{BodyError::Kind::Read, wec.message()};
      co_return core::Err{*body_error_};
    }
  }
  const Phase before = phase_;
  phase_ = Phase::Body;
  auto ec = co_await read_rest(io_, buf_, p);
  clear_deadline();
  phase_ = before;
  if (ec) {
    keep_ = false;
    if (ec == bhttp::error::body_limit) {
      body_error_ = BodyError{BodyError::Kind::TooLarge, {}};
    } else {
      body_error_ = BodyError{BodyError::Kind::Read,
                              timed_out_ ? std::string("request body timed out") : ec.message()};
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
        io_, bhttp::make_chunk(asio::const_buffer(chunk.data(), chunk.size())), use_tuple);
    ec = e;
  } else {
    auto [e, n] = co_await asio::async_write(io_, asio::buffer(chunk.data(), chunk.size()), use_tuple);
    ec = e;
  }
  clear_deadline();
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
  auto [ec, n] = co_await asio::async_write(io_, asio::buffer(wire_), use_tuple);
  clear_deadline();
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
      io_, message_buffers(wire_, head_only ? std::string_view() : std::string_view(msg.body())),
      use_tuple);
  clear_deadline();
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
  auto [ec, n] = co_await asio::async_write(io_, asio::buffer(wire_), use_tuple);
  clear_deadline();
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
    log()->error("http stream producer failed: {}", e.what());
    failed = true;
  }
  if (watching_) {
    error_code cec;
    sock_.cancel(cec);
  }
  phase_ = Phase::Busy;
  if (gone_ || failed) co_return false;  // an unfinished body cannot be ended properly
  if (chunked_) {
    auto [e2, n2] = co_await asio::async_write(io_, bhttp::make_chunk_last(), use_tuple);
    clear_deadline();
    if (e2) co_return false;
  }
  co_return true;
}

Task<void> Session::upgrade(Response& res) {
  phase_ = Phase::Upgraded;
  upgraded_fd_ = sock_.native_handle();
  WsStream ws(std::move(sock_));
  ws.read_message_max(state_->options.websocket_message_limit);
  // Bounds the closing handshake, so a peer that never answers a Close cannot hold the task.
  beast::websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(10);
  limits.idle_timeout = beast::websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto [ec] = co_await ws.async_accept(parser_->get(), use_tuple);
  if (!ec) {
    try {
      co_await res.upgrade(WebSocket(std::move(ws)));
    } catch (const std::exception& e) {
      log()->error("websocket handler failed: {}", e.what());
    }
  }
  upgraded_fd_ = -1;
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
    if (!e) self->close_socket();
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
  for (bool first = true;; first = false) {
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
    // A new connection's first head is timed from the accept.
    phase_ = Phase::Idle;
    if (first && opts.head_timeout) {
      phase_ = Phase::Head;
      set_deadline(*opts.head_timeout);
    }
    auto ec = co_await read_head(io_, buf_, *parser_);
    clear_deadline();
    phase_ = Phase::Busy;
    if (ec) {
      if (is_protocol_error(ec)) {
        log()->debug("http connection ended: {}", ec.message());
        co_await write_simple_error(ec == bhttp::error::header_limit
                                        ? bhttp::status::request_header_fields_too_large
                                        : bhttp::status::bad_request);
        co_await linger_close();
      }
      break;
    }
    if (!framing_is_sound(*parser_)) {
      log()->debug("http connection ended: request with a transfer coding not ending in chunked");
      co_await write_simple_error(bhttp::status::bad_request);
      co_await linger_close();
      break;
    }
    auto& msg = parser_->get();
    const bool head_only = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version() == 10 ? 10 : 11;
    Request req(msg, info_, this, &state_->stopping);
    Response res;
    try {
      res = co_await state_->handler(req);
    } catch (const std::exception& e) {
      log()->error("http handler failed: {}", e.what());
      res = Response::empty(bhttp::status::internal_server_error);
    }
    if (res.upgrade) {
      co_await upgrade(res);
      co_return;
    }
    if (!valid_response_head(res.message.base())) {
      log()->error("http answer {} not sent: a header field name or value is not valid",
                   res.message.result_int());
      res = Response::empty(bhttp::status::internal_server_error);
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
  close_socket();
  deadline_timer_.cancel();
}

void ServerState::start_grace() {
  asio::post(grace_strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu);
      if (self->finished) return;
    }
    self->grace_timer.expires_after(self->options.stop_grace);
    self->grace_timer.async_wait([self](error_code ec) {
      if (!ec) self->abort_sessions();
    });
  });
}

void ServerState::abort_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  if (!live.empty()) {
    log()->warn("http server stop: closing {} connections still open after the grace period",
                live.size());
  }
  for (auto& s : live) asio::post(s->executor(), [s] { s->on_abort(); });
}

}  // namespace detail

namespace {

using detail::Session;

void log_session_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log()->error("http connection task failed: {}", ex.what());
  }
}

void start_session(const std::shared_ptr<ServerState>& state,
                   const std::shared_ptr<ListenerState>& listener, Socket socket,
                   ConnectionInfo info) {
  auto session = std::make_shared<Session>(state, listener, std::move(socket), std::move(info));
  {
    std::lock_guard lock(state->mu);
    state->sessions.push_front(session);
    session->registry_pos = state->sessions.begin();
    ++listener->open;
    if (state->stopped) asio::post(session->executor(), [session] { session->on_stop(); });
  }
  auto ex = session->executor();
  asio::co_spawn(
      ex,
      [session]() -> Task<void> { co_await session->run(); },
      [session, state](std::exception_ptr e) mutable {
        log_session_end(e);
        bool below_half = false;
        {
          std::lock_guard lock(state->mu);
          state->sessions.erase(session->registry_pos);
          auto& l = *session->listener;
          --l.open;
          if (l.paused) {
            l.paused = false;
            l.wake->try_send(error_code{});
          }
          if (l.saturated && l.open * 2 <= state->options.max_connections) {
            l.saturated = false;
            below_half = true;
          }
          state->notify_if_done_locked();
        }
        if (below_half) log()->info("http listener back under half of its connection limit");
      });
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// Whether the accept loop should end (true), wait for a connection to close (`full`) or accept.
bool before_accept(ServerState& state, ListenerState& listener, bool& full) {
  bool first_time = false;
  {
    std::lock_guard lock(state.mu);
    if (state.stopped || state.accept_stopped) return true;
    full = listener.open >= state.options.max_connections;
    if (full) {
      listener.paused = true;
      first_time = !listener.saturated;
      listener.saturated = true;
    }
  }
  if (first_time) {
    log()->warn("http listener has {} open connections, its limit: accepting pauses until one closes",
                state.options.max_connections);
  }
  return false;
}

template <class Acceptor, class Fill>
Task<core::Result<void, error_code>> accept_loop(std::shared_ptr<ServerState> state,
                                                 std::shared_ptr<ListenerState> listener,
                                                 std::shared_ptr<Acceptor> acceptor, Fill fill) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    bool full = false;
    if (before_accept(*state, *listener, full)) co_return core::Ok{};
    if (full) {
      auto [wec] = co_await listener->wake->async_receive(use_tuple);
      (void)wec;
      continue;
    }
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
      log()->warn("http accept failed: {}", ec.message());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      auto [pec] = co_await pause.async_wait(use_tuple);
      (void)pec;
      continue;
    }
    ConnectionInfo info;
    fill(socket, info);
    if (state->options.on_connect) state->options.on_connect(info);
    start_session(state, listener, std::move(socket), std::move(info));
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
  auto listener = std::make_shared<ListenerState>();
  listener->wake = std::make_shared<detail::Waiter>(strand, 1);
  std::list<std::function<void()>>::iterator pos;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped || state->accept_stopped) co_return core::Ok{};
    state->listener_closers.push_front([strand, acc, wake = listener->wake] {
      wake->try_send(error_code{});  // a full listener waits here rather than in accept
      asio::post(strand, [acc] {
        error_code ec;
        acc->close(ec);
      });
    });
    pos = state->listener_closers.begin();
  }
  auto result = co_await asio::co_spawn(strand, accept_loop(state, listener, acc, fill),
                                        asio::use_awaitable);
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
    : state_(std::make_shared<ServerState>(std::move(executor), std::move(handler),
                                           std::move(options))) {}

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
  bool first = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->stopped = true;
      first = true;
      for (auto& close : state_->listener_closers) close();
    }
    for (auto& w : state_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    state_->notify_if_done_locked();
  }
  if (first) {
    state_->stopping.cancel();
    state_->start_grace();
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
