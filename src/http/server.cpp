#include "http/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <list>
#include <mutex>

#include "http/session.hpp"
#include "http/strand.hpp"

namespace quillbeck::http {

namespace {

using detail::ListenerState;
using detail::ServerState;
using detail::Session;
using detail::Socket;

auto log() { return detail::server_log(); }

void log_session_end(std::exception_ptr e, bool aborted) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // A task cancelled after the grace period ends with the cancellation's exception.
    log()->log(aborted ? spdlog::level::debug : spdlog::level::err,
               "http connection task failed: {}", ex.what());
  }
}

// The executor a new connection runs on: of the server's connection executors, the one with
// the fewest open connections, the first among equals (the server's own when there are none).
std::size_t pick_executor(ServerState& state) {
  std::lock_guard lock(state.mu);
  const auto& open = state.open_per_executor;
  return open.empty()
             ? 0
             : static_cast<std::size_t>(std::min_element(open.begin(), open.end()) - open.begin());
}

asio::any_io_executor executor_at(const ServerState& state, std::size_t i) {
  const auto& all = state.options.connection_executors;
  return all.empty() ? state.executor : all[i];
}

// The accepted connection, made on a strand of `accepted_on`, on a strand of `target`: its
// descriptor moves to a socket of that context when it is another one.
core::Result<Socket, error_code> place(Socket socket, const asio::any_io_executor& target,
                                       const asio::any_io_executor& accepted_on) {
  if (target == accepted_on) return socket;
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return core::Err{ec};
  const int fd = socket.release(ec);
  if (ec) return core::Err{ec};
  Socket moved(make_io_strand(target));
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return core::Err{ec};
  }
  return moved;
}

void start_session(const std::shared_ptr<ServerState>& state,
                   const std::shared_ptr<ListenerState>& listener, Socket socket,
                   ConnectionInfo info, std::size_t slot) {
  auto session = std::make_shared<Session>(state, listener, std::move(socket), std::move(info));
  {
    std::lock_guard lock(state->mu);
    if (slot < state->open_per_executor.size()) ++state->open_per_executor[slot];
    state->sessions.push_front(session);
    session->registry_pos = state->sessions.begin();
    ++listener->open;
    if (state->stopped) asio::post(session->executor(), [session] { session->on_stop(); });
  }
  auto ex = session->executor();
  auto on_end = [session, state, slot](std::exception_ptr e) mutable {
    log_session_end(e, session->aborted());
    bool below_half = false;
    auto& l = *session->listener;
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(state->mu);
      if (slot < state->open_per_executor.size()) --state->open_per_executor[slot];
      state->sessions.erase(session->registry_pos);
      --l.open;
      if (l.share) wakes = l.share->give_back();
      if (l.paused) {
        l.paused = false;
        l.wake->try_send(error_code{});
      }
      if (l.saturated && l.open * 2 <= l.saturated_at) {
        l.saturated = false;
        below_half = true;
      }
      state->notify_if_done_locked();
    }
    // Outside the mutex: the listeners woken may be this server's, and take it.
    for (auto& wake : wakes) wake();
    if (below_half) log()->info("http listener back under half of its connection limit");
  };
  asio::co_spawn(
      ex, [session]() -> Task<void> { co_await session->run(); },
      asio::bind_cancellation_slot(session->abort_signal.slot(), std::move(on_end)));
}

// A burst of failed accepts: logged when it begins, again each minute it lasts and when it
// ends; the pause before the next try grows from 50 ms to a second.
class AcceptFailures {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{50};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  static constexpr std::chrono::seconds kReminder{60};

  // Records a failure and returns the pause before the next try.
  std::chrono::milliseconds failed(const error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (count_++ == 0) {
      began_ = now;
      reminded_ = now;
      pause_ = kFirstPause;
      log()->warn("http accept failed: {}; accepting goes on after a pause", ec.message());
    } else {
      pause_ = std::min(pause_ * 2, kLongestPause);
      if (now - reminded_ >= kReminder) {
        reminded_ = now;
        log()->warn("http accept still failing after {} attempts: {}", count_, ec.message());
      }
    }
    return pause_;
  }
  // Records an accepted connection; ends a burst.
  void succeeded() {
    if (count_ == 0) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began_)
                        .count();
    log()->info("http accepting again after {} failed attempts in {} ms", count_, ms);
    count_ = 0;
  }

 private:
  std::size_t count_ = 0;
  std::chrono::steady_clock::time_point began_, reminded_;
  std::chrono::milliseconds pause_ = kFirstPause;
};

// What the accept loop does next.
enum class Next {
  kStop,        // the server stopped or stopped accepting
  kAccept,      // there is room
  kWaitClient,  // full, with an idle connection to close once a newcomer is waiting
  kWaitRoom,    // full: wait on `wake` for a connection to close or become idle
};

// The connection of `listener` that has waited longest for a request with nothing of it
// received and is not already being closed; null when there is none. Called under state.mu.
std::shared_ptr<Session> longest_idle_locked(ServerState& state, const ListenerState& listener) {
  std::shared_ptr<Session> best;
  std::int64_t best_since = 0;
  for (auto& w : state.sessions) {
    auto s = w.lock();
    if (!s || s->listener.get() != &listener) continue;
    const auto since = s->idle_since.load(std::memory_order_relaxed);
    if (since == 0 || s->reclaiming.load(std::memory_order_relaxed)) continue;
    if (!best || since < best_since) {
      best = std::move(s);
      best_since = since;
    }
  }
  return best;
}

// Decides the loop's next step. A full listener with a newcomer waiting (`client_waiting`)
// closes its longest-idle connection to make room; with none idle it waits for one. kAccept
// with a budget means a unit of it was taken for the accept.
Next before_accept(const std::shared_ptr<ServerState>& state, ListenerState& listener,
                   bool client_waiting) {
  bool first_time = false;
  bool by_budget = false;
  Next next = Next::kAccept;
  std::shared_ptr<Session> reclaim;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped || state->accept_stopped) return Next::kStop;
    if (listener.open < state->options.max_connections) {
      if (!listener.share || listener.share->try_take()) return Next::kAccept;
      by_budget = true;
    }
    first_time = !listener.saturated;
    listener.saturated = true;
    listener.saturated_at = listener.open;
    reclaim = longest_idle_locked(*state, listener);
    if (reclaim && !client_waiting) {
      next = Next::kWaitClient;
      reclaim.reset();
    } else {
      if (reclaim) reclaim->reclaiming.store(true, std::memory_order_relaxed);
      listener.paused = true;
      next = Next::kWaitRoom;
    }
  }
  if (first_time) {
    log()->warn(
        "http listener has {} open connections, its limit{}: the one waiting longest for a "
        "request head is closed for each newcomer, otherwise accepting pauses until one closes",
        listener.saturated_at,
        by_budget ? " (its share of the process's connection budget)" : "");
  }
  if (reclaim) {
    asio::post(reclaim->executor(), [reclaim, state] {
      // One that turned busy meanwhile stays; the loop looks again.
      if (!reclaim->reclaim()) state->wake_accept(*reclaim->listener);
    });
  }
  return next;
}

template <class Acceptor, class Fill>
Task<core::Result<void, error_code>> accept_loop(std::shared_ptr<ServerState> state,
                                                 std::shared_ptr<ListenerState> listener,
                                                 std::shared_ptr<Acceptor> acceptor, Fill fill) {
  auto ex = co_await asio::this_coro::executor;
  bool client_waiting = false;  // the acceptor was seen readable and nothing accepted since
  AcceptFailures failures;
  // Gives back the budget unit taken for an accept that made no connection.
  auto unit_unused = [&listener] {
    if (!listener->share) return;
    for (auto& wake : listener->share->give_back()) wake();
  };
  for (;;) {
    const Next next = before_accept(state, *listener, client_waiting);
    if (next == Next::kStop) co_return core::Ok{};
    if (next == Next::kWaitRoom) {
      auto [wec] = co_await listener->wake->async_receive(use_tuple);
      (void)wec;
      continue;
    }
    if (next == Next::kWaitClient) {
      auto [wec] = co_await acceptor->async_wait(Acceptor::wait_read, use_tuple);
      if (wec) {
        {
          std::lock_guard lock(state->mu);
          if (state->stopped || state->accept_stopped || wec == asio::error::operation_aborted) {
            co_return core::Ok{};
          }
        }
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        auto [pec] = co_await pause.async_wait(use_tuple);
        (void)pec;
      }
      client_waiting = !wec;
      continue;
    }
    Socket socket(make_io_strand(state->executor));
    auto [ec] = co_await acceptor->async_accept(socket, use_tuple);
    client_waiting = false;
    if (ec) {
      unit_unused();
      {
        std::lock_guard lock(state->mu);
        if (state->stopped || state->accept_stopped) co_return core::Ok{};
      }
      if (ec == asio::error::operation_aborted) co_return core::Ok{};
      asio::steady_timer pause(ex, failures.failed(ec));
      auto [pec] = co_await pause.async_wait(use_tuple);
      (void)pec;
      continue;
    }
    failures.succeeded();
    ConnectionInfo info;
    fill(socket, info);
    if (state->options.on_connect) state->options.on_connect(info);
    const std::size_t slot = pick_executor(*state);
    auto placed = place(std::move(socket), executor_at(*state, slot), state->executor);
    if (!placed) {
      unit_unused();
      log()->warn("http accept failed: {}", placed.error().message());
      continue;
    }
    start_session(state, listener, std::move(*placed), std::move(info), slot);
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
  if (state->options.budget) {
    listener->share = state->options.budget->join(
        [ws = std::weak_ptr<ServerState>(state), wl = std::weak_ptr<ListenerState>(listener)] {
          auto s = ws.lock();
          auto l = wl.lock();
          if (s && l) s->wake_accept(*l);
        });
  }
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
  auto result =
      co_await asio::co_spawn(strand, accept_loop(state, listener, acc, fill), asio::use_awaitable);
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