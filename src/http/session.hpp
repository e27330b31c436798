#pragma once
// The server's inner parts: the state shared by a server's listeners and connections, and the
// session that serves one connection. Used by server.cpp only.
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "http/server.hpp"
#include "http/strand.hpp"

namespace quillbeck::http::detail {

using Socket = asio::generic::stream_protocol::socket;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

// The logger of the server's target.
std::shared_ptr<spdlog::logger> server_log();

class Session;
using Waiter = asio::experimental::concurrent_channel<void(error_code)>;

// One listener's open connections; the fields are guarded by ServerState::mu.
struct ListenerState {
  std::size_t open = 0;
  // The accept loop of a full listener waits on `wake` for room: a connection that closes, or
  // one that becomes idle and may be closed for a newcomer. Written under the mutex; a session
  // reads it without the mutex as a hint that it should look.
  std::atomic<bool> paused{false};
  bool saturated = false;  // reached the limit and has not fallen to half of it since (logged)
  std::size_t saturated_at = 0;  // the open connections when it last reached its limit
  std::shared_ptr<Waiter> wake;
  // Its part of the process's connection budget, when the server has one: one unit per open
  // connection and one for the accept under way. Set before the accept loop starts.
  std::unique_ptr<ConnectionBudget::Share> share;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, Handler h, ServerOptions o)
      : executor(std::move(ex)),
        handler(std::move(h)),
        options(std::move(o)),
        grace_strand(make_io_strand(executor)),
        grace_timer(grace_strand) {
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
    open_per_executor.assign(options.connection_executors.size(), 0);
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
  std::vector<std::size_t> open_per_executor;  // per connection executor, in the options' order

  void notify_if_done_locked() {
    if (!stopped || !sessions.empty() || !listener_closers.empty()) return;
    for (auto& w : waiters) w->try_send(error_code{});
    waiters.clear();
    if (!finished) {
      finished = true;
      asio::post(grace_strand, [self = shared_from_this()] { self->grace_timer.cancel(); });
    }
  }

  // Tells a full listener's accept loop to look again for room; takes the mutex.
  void wake_accept(ListenerState& listener) {
    std::lock_guard lock(mu);
    if (!listener.paused) return;
    listener.paused = false;
    listener.wake->try_send(error_code{});
  }

  void start_grace();
  void abort_sessions();
};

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
    if (phase_ == Phase::kIdle || phase_ == Phase::kHead) close_socket();
  }
  // Called on the session's strand when the grace period after stop() is over: closes the
  // connection and cancels whatever the session's task awaits, the handler's own waits
  // included, so that even a handler that ignores the stop token ends.
  void on_abort() {
    stopping_ = true;
    aborted_ = true;
    mark_gone();
    if (phase_ == Phase::kUpgraded) {
      // The socket belongs to the WebSocket now; shutting it down ends the handler's I/O.
      if (upgraded_fd_ >= 0) ::shutdown(upgraded_fd_, SHUT_RDWR);
    } else {
      close_socket();
    }
    abort_signal.emit(asio::cancellation_type::terminal);
  }
  bool aborted() const { return aborted_; }

  // When a full listener has a newcomer waiting, it closes the connection that has waited
  // longest without completing a request head (as servers do with reusable keep-alive
  // connections), so neither idle connections nor ones that send a byte and stall can lock out
  // new clients.
  // Since when the connection waits for a request head to complete (from the accept, or from
  // the end of the previous answer), on the steady clock in nanoseconds; 0 from the moment a
  // head is complete until the answer has gone. Written on the strand, read by the accept loop
  // under ServerState::mu.
  std::atomic<std::int64_t> idle_since{0};
  // Set by the accept loop when it picked this connection to close; cleared on the strand.
  std::atomic<bool> reclaiming{false};
  // Called on the session's strand: closes the connection when it still waits for a request
  // head to complete; returns whether it did.
  bool reclaim();

  // Bound to the session's task when it is spawned; emitted by on_abort().
  asio::cancellation_signal abort_signal;

  asio::any_io_executor executor() { return sock_.get_executor(); }

  // BodySource
  Task<core::Result<void, BodyError>> read_body() override;
  core::CancellationToken client_gone() override;

  // BodyWriter
  Task<bool> write(std::string_view chunk) override { return write_chunk(chunk, false); }
  Task<bool> write_last(std::string_view chunk) override { return write_chunk(chunk, true); }
  Task<bool> flush() override;
  bool client_gone() const override { return gone_; }
  Task<void> wait_client_gone() override;
  void fail() override { body_failed_ = true; }

 private:
  // Idle: waiting for the first byte of a request; Head: the rest of its head; Busy: the
  // handler runs or the answer is written; Body: the handler reads the body.
  enum class Phase { kIdle, kHead, kBusy, kBody, kStreaming, kUpgraded };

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

  void begin_request(bool first);
  Task<void> write_simple_error(bhttp::status status);
  Task<bool> send_response(Response& res, bool head_only, unsigned version, bool keep);
  Task<bool> send_stream(Response& res, bool head_only, unsigned version, bool& keep);
  // One write of what is held back (the head), the chunk's framing and the chunk, and with
  // `last` the body's end.
  Task<bool> write_chunk(std::string_view chunk, bool last);
  Task<void> upgrade(Response& res);
  // The answer's after_sent work, if any (once; a failure is logged).
  Task<void> run_after_sent(Response& res);
  Task<void> linger_close();
  // What a look at the socket without taking bytes finds.
  enum class Peek { kNothing, kBytes, kGone };
  Peek peek_client();
  void watch_client();
  void on_readable(std::uint64_t gen, error_code ec);
  // The read ahead: see `ahead_`.
  void start_read_ahead();
  void on_read_ahead(error_code ec, std::size_t n);
  // Waits for the read ahead under way (timed as a wait for a request) and gives what it came
  // to, as a read of the head would: success with its bytes in buf_, or the error.
  Task<error_code> finish_read_ahead();
  void stop_watch();
  void end_handler_watch();
  void mark_gone();

  std::shared_ptr<ServerState> state_;
  Socket sock_;
  Io io_;
  ConnectionInfo info_;
  beast::flat_buffer buf_;
  std::string wire_;  // the answer head (and a small body) being written
  std::optional<Parser> parser_;
  Phase phase_ = Phase::kIdle;
  bool stopping_ = false;
  bool aborted_ = false;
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
  bool body_failed_ = false;  // the producer declared the streamed body broken
  bool head_held_ = false;    // the streamed answer's head waits in wire_ for the first chunk
  bool body_ended_ = false;   // the producer wrote the body's end
  bool watching_ = false;
  std::uint64_t watch_gen_ = 0;  // tells a finished wait from the one under way
  // Once a request is read whole, the connection is watched by reading the next request's first
  // bytes into buf_ ahead of time: the read the next request needs anyway, so watching costs no
  // call of its own. It ends with bytes (a pipelined request, left in buf_ for it), or with the
  // end of the stream or an error (the client left). The next request's head read takes it
  // over when it is still under way. A request whose body is not read whole, or that asks for
  // an upgrade, is watched by waiting for readiness instead (watching_), which takes no byte.
  enum class Ahead { kNone, kPending, kDone };
  Ahead ahead_ = Ahead::kNone;
  error_code ahead_ec_;  // what a done read ahead ended with
  std::optional<asio::any_completion_handler<void()>> ahead_waiter_;  // finish_read_ahead()
  // The handler's client-gone signal (Request::client_gone): made on the handler's first ask,
  // the connection watched until the handler returns.
  std::optional<core::CancellationToken> handler_gone_;
  bool in_handler_ = false;
  asio::steady_timer gone_timer_;
  asio::steady_timer linger_timer_;
};

}  // namespace quillbeck::http::detail
