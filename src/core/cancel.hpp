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
//
// Tokens and registrations are made on every request, so they are cheap: a token's state is made
// only once the token is copied, cancelled or watched (a token made and then overwritten costs
// nothing); it keeps its first two registrations (callbacks, waiters, children) in place, and a
// callback that fits a CancelCallback needs no allocation of its own.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quillbeck::core {

// A move-only callable taking and returning nothing, for on_cancel. One of up to kInlineSize
// bytes that moves without throwing (a weak pointer and an executor, a few tokens) is kept in
// place; a larger one goes to the heap.
class CancelCallback {
 public:
  static constexpr std::size_t kInlineSize = 72;

  CancelCallback() noexcept = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CancelCallback> &&
             std::is_invocable_v<std::decay_t<F>&>)
  CancelCallback(F&& f) {  // NOLINT(google-explicit-constructor): takes lambdas as they come
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      ::new (static_cast<void*>(buf_)) Fn(std::forward<F>(f));
      ops_ = &kInlineOps<Fn>;
    } else {
      ::new (static_cast<void*>(buf_)) Fn*(new Fn(std::forward<F>(f)));
      ops_ = &kHeapOps<Fn>;
    }
  }
  CancelCallback(CancelCallback&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
    if (ops_) ops_->relocate(o.buf_, buf_);
  }
  CancelCallback& operator=(CancelCallback&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = std::exchange(o.ops_, nullptr);
      if (ops_) ops_->relocate(o.buf_, buf_);
    }
    return *this;
  }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->invoke(buf_); }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(buf_);
  }

 private:
  struct Ops {
    void (*invoke)(void*);
    void (*relocate)(void* from, void* to) noexcept;  // moves, then destroys the source
    void (*destroy)(void*) noexcept;
  };
  template <class Fn>
  static constexpr Ops kInlineOps{
      [](void* p) { std::invoke(*static_cast<Fn*>(p)); },
      [](void* from, void* to) noexcept {
        auto* f = static_cast<Fn*>(from);
        ::new (to) Fn(std::move(*f));
        f->~Fn();
      },
      [](void* p) noexcept { static_cast<Fn*>(p)->~Fn(); }};
  template <class Fn>
  static constexpr Ops kHeapOps{
      [](void* p) { std::invoke(**static_cast<Fn**>(p)); },
      [](void* from, void* to) noexcept { ::new (to) Fn*(*static_cast<Fn**>(from)); },
      [](void* p) noexcept { delete *static_cast<Fn**>(p); }};

  alignas(std::max_align_t) unsigned char buf_[kInlineSize];
  const Ops* ops_ = nullptr;
};

class CancelRegistration;

class CancellationToken {
 public:
  CancellationToken() noexcept = default;
  CancellationToken(const CancellationToken& o) : state_(o.hold()) {}
  CancellationToken(CancellationToken&& o) noexcept
      : state_(o.state_.load(std::memory_order_relaxed)) {
    o.state_.store(nullptr, std::memory_order_relaxed);  // a moved-from token is a fresh one
  }
  CancellationToken& operator=(const CancellationToken& o) {
    Head* s = o.hold();
    Head* old = state_.load(std::memory_order_relaxed);
    state_.store(s, std::memory_order_release);
    if (old) drop(old);
    return *this;
  }
  CancellationToken& operator=(CancellationToken&& o) noexcept {
    if (this != &o) {
      Head* old = state_.load(std::memory_order_relaxed);
      state_.store(o.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      o.state_.store(nullptr, std::memory_order_relaxed);
      if (old) drop(old);
    }
    return *this;
  }
  ~CancellationToken() {
    if (Head* s = state_.load(std::memory_order_relaxed)) drop(s);
  }

  void cancel() const noexcept;
  bool is_cancelled() const noexcept {
    Head* s = state_.load(std::memory_order_acquire);
    return s && s->cancelled.load(std::memory_order_acquire);
  }

  // A new token cancelled whenever this one is (already cancelled if this one is).
  CancellationToken child() const;

  // Completes when the token is cancelled. See the top of the file.
  boost::asio::awaitable<void> cancelled() const;

  // Calls fn once when the token is cancelled. See the top of the file.
  [[nodiscard]] CancelRegistration on_cancel(CancelCallback fn) const;

  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or until timeout has passed; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // How many copies of this token exist at this instant, this one included. A snapshot only: an
  // owner through which alone copies are handed out uses it to learn that nobody else holds one.
  long use_count() const noexcept {
    Head* s = state_.load(std::memory_order_acquire);
    return s ? static_cast<long>(s->strong.load(std::memory_order_relaxed)) : 1;
  }

  // True when both refer to the same shared state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return &a == &b || a.state() == b.state();
  }

  struct State;  // the shared state, defined where it is used

 private:
  friend class CancelRegistration;
  // The start of State: what the inline members above touch. Tokens hold it strongly;
  // registrations and the links between parent and child weakly (all tokens together count as
  // one weak holder). The last token gone disposes of it, the last holder frees it.
  struct Head {
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint32_t> strong{1};
    std::atomic<std::uint32_t> weak{1};
  };
  explicit CancellationToken(Head* adopt) noexcept : state_(adopt) {}

  // The shared state, made on first need by whichever thread comes first.
  Head* state() const {
    Head* s = state_.load(std::memory_order_acquire);
    return s ? s : make_state();
  }
  Head* make_state() const;
  // The shared state, held once more for a new copy.
  Head* hold() const {
    Head* s = state();
    s->strong.fetch_add(1, std::memory_order_relaxed);
    return s;
  }
  static void drop(Head* s) noexcept {
    if (s->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) dispose(s);
  }
  static void dispose(Head* s) noexcept;

  mutable std::atomic<Head*> state_{nullptr};
};

// Keeps an on_cancel callback registered; dropping it (or reset()) unregisters it.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)), slot_(o.slot_) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::exchange(o.state_, nullptr);
      slot_ = o.slot_;
    }
    return *this;
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

  void reset() noexcept {
    if (state_) release();
  }

 private:
  friend class CancellationToken;
  CancelRegistration(CancellationToken::State* s, std::uint32_t slot) : state_(s), slot_(slot) {}
  void release() noexcept;
  CancellationToken::State* state_ = nullptr;  // held weakly
  std::uint32_t slot_ = 0;
};

// The daemon-wide token cancelled when shutdown begins.
using ShutdownToken = CancellationToken;

}  // namespace quillbeck::core
