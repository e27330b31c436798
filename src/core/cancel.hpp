#pragma once
// CancellationToken: a one-way "stop now" flag shared by copies of the token.
//
// - cancel() may be called from any thread, any number of times; only the first has an effect.
// - cancelled() is an awaitable that completes once the token is cancelled (at once when it
//   already is). It honours Asio per-operation cancellation, so it can be raced against I/O:
//       using namespace boost::asio::experimental::awaitable_operators;
//       auto wait = token.cancelled();
//       auto read = sock.async_read_some(buf, use_awaitable);
//       auto r = co_await (std::move(wait) || std::move(read));
//   When the other side wins, the waiter is removed and leaves nothing behind. If the awaiting
//   coroutine itself is cancelled (or its io_context shut down) before the token is, cancelled()
//   ends with a boost::system::system_error (operation aborted) instead of returning.
// - wait() / wait_for() block the calling thread: for plain threads (file watchers), never on an
//   I/O thread.
// - child() gives a token that is cancelled when this one is, and may also be cancelled alone.
// - on_cancel(fn) calls fn once when the token is cancelled, on the cancelling thread (at once,
//   on the calling thread, when it already is): a wait that costs no task, channel or exception,
//   for hot paths that only need to be told. Dropping the returned registration stops a later
//   call, but a call already under way on another thread may still finish, so fn must own (or
//   hold weakly) what it touches, and must not block; it usually posts to its own executor.
//
// Copies share state; a default-constructed token is a fresh, uncancelled one. All members are
// safe to call concurrently from any thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace quillbeck::core {

class CancelRegistration;

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // A new token cancelled whenever this one is (already cancelled if this one is).
  CancellationToken child() const;

  // Completes when the token is cancelled. See the top of the file.
  boost::asio::awaitable<void> cancelled() const;

  // Calls fn once when the token is cancelled. See the top of the file.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or until timeout has passed; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // How many copies of this token exist at this instant, this one included. A snapshot only: an
  // owner through which alone copies are handed out uses it to learn that nobody else holds one.
  long use_count() const noexcept { return state_.use_count(); }

  // True when both refer to the same shared state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Keeps an on_cancel callback registered; dropping it (or reset()) unregisters it.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<CancellationToken::State> s, std::uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::weak_ptr<CancellationToken::State> state_;
  std::uint64_t id_ = 0;
};

// The daemon-wide token cancelled when shutdown begins.
using ShutdownToken = CancellationToken;

}  // namespace quillbeck::core
