#include "http/session.hpp"

#include <sys/socket.h>

#include <array>
#include <utility>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include "core/log.hpp"
#include "http/fields.hpp"
#include "http/websocket.hpp"
#include "http/wire.hpp"

namespace quillbeck::http::detail {

std::shared_ptr<spdlog::logger> server_log() { return core::logger(kServerLogTarget); }

namespace {

auto log() { return server_log(); }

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

void Session::before_read() {
  const auto& opts = state_->options;
  if (phase_ == Phase::kBody) {
    set_deadline(opts.body_read_timeout);
  } else if (phase_ == Phase::kIdle) {
    if (buf_.size() == 0 && !parser_->got_some()) {
      if (opts.idle_timeout) set_deadline(*opts.idle_timeout);
      return;
    }
    // The first bytes of a request came: from now on the head must be complete in time.
    phase_ = Phase::kHead;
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
    body_error_ = BodyError{BodyError::Kind::kTooLarge, {}};
    co_return core::Err{*body_error_};
  }
  p.body_limit(limit);
  auto& msg = p.get();
  if (!sent_continue_ && msg.version() >= 11 &&
      beast::iequals(msg[bhttp::field::expect], "100-continue")) {
    sent_continue_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(
        io_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    clear_deadline();
    if (wec) {
      keep_ = false;
      body_error_ = BodyError{BodyError::Kind::kRead, wec.message()};
      co_return core::Err{*body_error_};
    }
  }
  const Phase before = phase_;
  phase_ = Phase::kBody;
  // The body's reads take the socket (and see a close themselves); the watch goes on after them.
  const bool rewatch = handler_gone_.has_value() && !handler_gone_->is_cancelled();
  stop_watch();
  auto ec = co_await read_rest(io_, buf_, p);
  clear_deadline();
  phase_ = before;
  if (rewatch && !ec && in_handler_) watch_client();
  if (ec) {
    keep_ = false;
    if (ec == bhttp::error::body_limit) {
      body_error_ = BodyError{BodyError::Kind::kTooLarge, {}};
    } else {
      body_error_ = BodyError{BodyError::Kind::kRead,
                              timed_out_ ? std::string("request body timed out") : ec.message()};
    }
    co_return core::Err{*body_error_};
  }
  co_return core::Ok{};
}

void Session::mark_gone() {
  if (handler_gone_) handler_gone_->cancel();
  if (gone_) return;
  gone_ = true;
  gone_timer_.cancel();
}

Session::Peek Session::peek_client() {
  char c;
  const ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::kBytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::kNothing;
  return Peek::kGone;  // end of stream, or the connection broke
}

void Session::watch_client() {
  if (!sock_.is_open() || buf_.size() > 0 || ahead_ != Ahead::kNone) return;
  const auto& msg = parser_->get();
  if (parser_->is_done() && msg.find(bhttp::field::upgrade) == msg.end()) {
    start_read_ahead();
    return;
  }
  // Otherwise waits for the socket to become readable without taking bytes: end of stream or an
  // error means the client went away; bytes end the watch (they are the body, or the next
  // request). The socket is looked at first, since a close that came before the watch began
  // raises no new readiness.
  switch (peek_client()) {
    case Peek::kGone:
      mark_gone();
      return;
    case Peek::kBytes:
      return;
    case Peek::kNothing:
      break;
  }
  watching_ = true;
  auto on_ready = [self = shared_from_this(), gen = ++watch_gen_](error_code ec) {
    self->on_readable(gen, ec);
  };
  sock_.async_wait(Socket::wait_read, std::move(on_ready));
}

void Session::on_readable(std::uint64_t gen, error_code ec) {
  if (gen != watch_gen_) return;  // stopped, or a later watch replaced this one
  watching_ = false;
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    mark_gone();
    return;
  }
  switch (peek_client()) {
    case Peek::kGone:
      mark_gone();
      break;
    case Peek::kNothing:
      watch_client();
      break;
    case Peek::kBytes:
      break;
  }
}

void Session::start_read_ahead() {
  auto space = detail::read_space(buf_);  // the buffer is empty here, so there is room
  if (!space) return;
  ahead_ = Ahead::kPending;
  sock_.async_read_some(*space, [self = shared_from_this()](error_code ec, std::size_t n) {
    self->on_read_ahead(ec, n);
  });
}

void Session::on_read_ahead(error_code ec, std::size_t n) {
  buf_.commit(n);
  ahead_ = Ahead::kDone;
  ahead_ec_ = ec;
  if (ec) mark_gone();
  if (!ahead_waiter_) return;
  auto waiter = std::move(*ahead_waiter_);
  ahead_waiter_.reset();
  std::move(waiter)();  // resumes the session's task, which runs on this strand; the last step
}

Task<error_code> Session::finish_read_ahead() {
  if (ahead_ == Ahead::kPending) {
    before_read();
    auto park = [this](auto handler) { ahead_waiter_.emplace(std::move(handler)); };
    auto done = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(park),
                                                                             asio::use_awaitable);
    co_await std::move(done);
  }
  ahead_ = Ahead::kNone;
  const error_code ec = std::exchange(ahead_ec_, {});
  if (!ec) co_return ec;
  co_return detail::after_read(buf_, *parser_, ec, 0);
}

void Session::stop_watch() {
  if (!watching_) return;
  watching_ = false;
  ++watch_gen_;
  error_code ec;
  sock_.cancel(ec);
}

void Session::end_handler_watch() {
  in_handler_ = false;
  if (handler_gone_) {
    stop_watch();
    handler_gone_.reset();
  }
}

core::CancellationToken Session::client_gone() {
  if (!handler_gone_) {
    handler_gone_.emplace();
    if (aborted_) {
      handler_gone_->cancel();
    } else if (in_handler_ && phase_ == Phase::kBusy) {
      watch_client();
    }
  }
  return *handler_gone_;
}

namespace {

// The chunk framing in front of `size` bytes: the size in hex and CRLF.
void append_chunk_size(std::string& out, std::size_t size) {
  char digits[2 * sizeof(std::size_t)];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = "0123456789abcdef"[size & 0xf];
    size >>= 4;
  } while (size != 0);
  out.append(p, end);
  out += "\r\n";
}

}  // namespace

Task<bool> Session::write_chunk(std::string_view chunk, bool last) {
  if (gone_ || body_ended_) co_return false;
  if (chunk.empty() && !last) co_return true;
  if (!head_held_) wire_.clear();
  head_held_ = false;
  std::string_view tail;
  if (chunked_) {
    if (!chunk.empty()) append_chunk_size(wire_, chunk.size());
    tail = chunk.empty() ? std::string_view("0\r\n\r\n")
           : last        ? std::string_view("\r\n0\r\n\r\n")
                         : std::string_view("\r\n");
  }
  body_ended_ = last;
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(wire_),
                                                  asio::buffer(chunk.data(), chunk.size()),
                                                  asio::buffer(tail.data(), tail.size())};
  auto [ec, n] = co_await asio::async_write(io_, buffers, use_tuple);
  clear_deadline();
  if (ec) {
    mark_gone();
    co_return false;
  }
  co_return true;
}

Task<bool> Session::flush() {
  if (gone_) co_return false;
  if (!head_held_) co_return true;
  head_held_ = false;
  auto [ec, n] = co_await asio::async_write(io_, asio::buffer(wire_), use_tuple);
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
  chunked_ = version >= 11;
  // A read ahead that found the end already took it off the socket: the client stays gone.
  gone_ = ahead_ == Ahead::kDone && ahead_ec_;
  body_failed_ = false;
  body_ended_ = false;
  head_held_ = res.head_with_first_chunk && !head_only;
  if (!head_held_) {
    auto [ec, n] = co_await asio::async_write(io_, asio::buffer(wire_), use_tuple);
    clear_deadline();
    if (ec) co_return false;
    if (head_only) co_return true;
  }

  gone_timer_.expires_at(asio::steady_timer::time_point::max());
  phase_ = Phase::kStreaming;
  watch_client();
  bool failed = false;
  try {
    co_await res.stream(*this);
  } catch (const std::exception& e) {
    log()->log(aborted_ ? spdlog::level::debug : spdlog::level::err,
               "http stream producer failed: {}", e.what());
    failed = true;
  }
  stop_watch();
  phase_ = Phase::kBusy;
  if (gone_) co_return false;
  const bool broken = failed || body_failed_;
  if (body_ended_) co_return !broken;
  // An unfinished body cannot be ended properly: the head alone goes out, then the connection
  // closes. A finished one is ended here, with the head when that is still held.
  if (broken) {
    if (head_held_) (void)co_await flush();
    co_return false;
  }
  const std::string_view no_more;
  if (chunked_) co_return co_await write_last(no_more);
  co_return co_await flush();
}

Task<void> Session::upgrade(Response& res) {
  if (ahead_ == Ahead::kPending) {
    // Not started for a request that asks for an upgrade; should one be under way, it ends
    // before the socket changes hands.
    error_code ec;
    sock_.cancel(ec);
    (void)co_await finish_read_ahead();
  }
  phase_ = Phase::kUpgraded;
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
      log()->log(aborted_ ? spdlog::level::debug : spdlog::level::err,
                 "websocket handler failed: {}", e.what());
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

void Session::begin_request(bool first) {
  const auto& opts = state_->options;
  parser_.emplace();
  parser_->header_limit(opts.header_limit);
  parser_->body_limit(boost::none);
  body_error_.reset();
  sent_continue_ = false;
  keep_ = true;
  // A new connection's first head is timed from the accept.
  phase_ = Phase::kIdle;
  if (first && opts.head_timeout) {
    phase_ = Phase::kHead;
    set_deadline(*opts.head_timeout);
  }
  const auto now = Clock::now().time_since_epoch();
  idle_since.store(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
      std::memory_order_relaxed);
  // A full listener that found no connection to close waits for one.
  if (listener->paused.load(std::memory_order_relaxed)) state_->wake_accept(*listener);
}

bool Session::reclaim() {
  reclaiming.store(false, std::memory_order_relaxed);
  if (stopping_ || idle_since.load(std::memory_order_relaxed) == 0) return false;
  if (phase_ != Phase::kIdle && phase_ != Phase::kHead) return false;
  log()->debug("http connection closed to make room: its listener is full");
  close_socket();
  return true;
}

Task<void> Session::run_after_sent(Response& res) {
  if (!res.after_sent) co_return;
  auto work = std::exchange(res.after_sent, nullptr);
  try {
    co_await work(res);
  } catch (const std::exception& e) {
    log()->log(aborted_ ? spdlog::level::debug : spdlog::level::err,
               "http handler's work after its answer failed: {}", e.what());
  }
}

Task<void> Session::run() {
  bool clean_close = false;
  for (bool first = true;; first = false) {
    if (stopping_) {
      clean_close = true;
      break;
    }
    begin_request(first);
    error_code ec;
    if (ahead_ != Ahead::kNone) ec = co_await finish_read_ahead();
    if (!ec) ec = co_await read_head(io_, buf_, *parser_);
    clear_deadline();
    phase_ = Phase::kBusy;
    idle_since.store(0, std::memory_order_relaxed);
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
    in_handler_ = true;
    try {
      res = co_await state_->handler(req);
    } catch (const std::exception& e) {
      log()->log(aborted_ ? spdlog::level::debug : spdlog::level::err, "http handler failed: {}",
                 e.what());
      res = Response::empty(bhttp::status::internal_server_error);
    }
    end_handler_watch();
    if (res.upgrade) {
      co_await run_after_sent(res);
      co_await upgrade(res);
      co_return;
    }
    if (!valid_response_head(res.message.base())) {
      log()->error("http answer {} not sent: a header field name or value is not valid",
                   res.message.result_int());
      co_await run_after_sent(res);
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
    co_await run_after_sent(res);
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

}  // namespace quillbeck::http::detail
