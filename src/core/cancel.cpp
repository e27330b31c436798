#include "core/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillbeck::core {

namespace {

constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
constexpr std::uint32_t kInlineSlots = 2;

// Guards a token's bookkeeping, which takes a few instructions and never runs a callback: far
// cheaper than a std::mutex when nobody waits, which is nearly always. A waiter spins briefly,
// then yields its core.
class SpinLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace

// Each registration (a callback or a child's link) owns one slot until it is reset, so a slot
// is named by its index alone. Once `cancelled` or `disposed` is set, under the mutex, the
// slots belong to the thread that set it: only that thread reads or empties them from then on,
// outside the mutex.
struct CancellationToken::State : CancellationToken::Head {
  struct Slot {
    CancelCallback fn;
    State* child = nullptr;  // a child's link, held weakly
    std::uint32_t next_free = kNoSlot;
  };

  SpinLock mu;             // guards the fields below
  bool disposed = false;   // no token left
  std::uint32_t used = 0;  // slots [0, used) have been handed out at some time
  std::uint32_t free_head = kNoSlot;
  Slot inline_slots[kInlineSlots];
  std::vector<std::unique_ptr<Slot>> more_slots;  // past the inline ones; never move

  // Set once by child() before the child is shared: the parent (held weakly) and the slot of
  // the link to this state in it.
  State* parent = nullptr;
  std::uint32_t parent_slot = kNoSlot;

  Slot& slot(std::uint32_t i) {
    return i < kInlineSlots ? inline_slots[i] : *more_slots[i - kInlineSlots];
  }
  // Both under mu, while neither cancelled nor disposed.
  std::uint32_t take_slot() {
    if (free_head != kNoSlot) {
      const std::uint32_t i = free_head;
      free_head = slot(i).next_free;
      return i;
    }
    if (used >= kInlineSlots) more_slots.push_back(std::make_unique<Slot>());
    return used++;
  }
  void give_back(std::uint32_t i) {
    slot(i).next_free = free_head;
    free_head = i;
  }
  static void drop(State* s) noexcept { CancellationToken::drop(s); }
};

namespace {

using State = CancellationToken::State;

void add_weak(State* s) { s->weak.fetch_add(1, std::memory_order_relaxed); }

void drop_weak(State* s) {
  if (s->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// A strong hold from a weak one, unless no token is left.
bool try_strong(State* s) {
  std::uint32_t n = s->strong.load(std::memory_order_relaxed);
  while (n != 0) {
    if (s->strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void drop_strong(State* s) { State::drop(s); }

// Cancels s (the caller holds a token of it) and, iteratively over the tree of children so a
// deep chain cannot exhaust the stack, every child. Callbacks run outside the mutex.
void cancel_state(State* root) {
  root->strong.fetch_add(1, std::memory_order_relaxed);  // a callback may drop cancel()'s token
  std::vector<State*> todo;  // strong holds
  for (State* s = root;;) {
    bool first = false;
    {
      std::lock_guard lock(s->mu);
      first = !s->cancelled.exchange(true, std::memory_order_acq_rel);
    }
    if (first) {
      for (std::uint32_t i = 0; i < s->used; ++i) {
        auto& slot = s->slot(i);
        if (slot.child) {
          State* c = std::exchange(slot.child, nullptr);
          if (try_strong(c)) todo.push_back(c);
          drop_weak(c);
        } else if (slot.fn) {
          try {
            slot.fn();
          } catch (...) {  // cancel() is noexcept; a callback has no one to report to
          }
          slot.fn.reset();
        }
      }
    }
    drop_strong(s);
    if (todo.empty()) break;
    s = todo.back();
    todo.pop_back();
  }
}

// Each coroutine waiting on a token parks on its own channel, made on its own executor. The
// channel belongs to the io_context's channel service, so a waiter still parked when the
// io_context shuts down is destroyed with it (the callback holds it weakly), and Asio's
// per-operation cancellation of a channel receive is what lets cancelled() lose a race cleanly.
using WaitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

boost::asio::awaitable<void> wait_cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = std::make_shared<WaitChannel>(ex, 0);
  auto registration = token.on_cancel([weak = std::weak_ptr<WaitChannel>(ch)] {
    if (auto c = weak.lock()) c->close();  // completes the parked receive
  });
  auto op = ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await std::move(op);  // the error tells nothing the flag does not
  // Closed by cancel(): done. Anything else is the cancellation of this wait itself, reported
  // as Asio reports an aborted operation.
  if (token.is_cancelled()) co_return;
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// A thread blocked in wait() or wait_for(); shared with the callback that wakes it, which may
// still run after the wait gave up.
struct Sleeper {
  std::mutex mu;  // guards woken
  std::condition_variable cv;
  bool woken = false;
};

}  // namespace

CancellationToken::Head* CancellationToken::make_state() const {
  Head* s = nullptr;
  auto* fresh = new State;
  if (state_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;
  return s;
}

// The last token is gone: nothing can cancel the state any more, so its callbacks are dropped
// and a child leaves its parent.
void CancellationToken::dispose(Head* head) noexcept {
  auto* s = static_cast<State*>(head);
  State* p = s->parent;
  // The tokens' hold the only one left: no registration, no child, no link from a parent; so
  // nobody else can reach the state.
  if (s->weak.load(std::memory_order_acquire) == 1) {
    delete s;
    if (p) drop_weak(p);
    return;
  }
  {
    std::lock_guard lock(s->mu);
    s->disposed = true;
  }
  // A cancelled state's canceller has emptied the slots already (it held a token meanwhile).
  for (std::uint32_t i = 0; i < s->used; ++i) {
    auto& slot = s->slot(i);
    slot.fn.reset();
    if (slot.child) drop_weak(std::exchange(slot.child, nullptr));
  }
  if (p) {
    bool unlinked = false;
    {
      std::lock_guard lock(p->mu);
      // A cancelled or disposed parent's own thread drops the link.
      if (!p->cancelled.load(std::memory_order_relaxed) && !p->disposed) {
        p->slot(s->parent_slot).child = nullptr;
        p->give_back(s->parent_slot);
        unlinked = true;
      }
    }
    if (unlinked) drop_weak(s);  // the parent's link; never the last hold
    drop_weak(p);
  }
  drop_weak(s);  // the tokens' hold
}

void CancellationToken::cancel() const noexcept {
  cancel_state(static_cast<State*>(state()));  // a token never shared makes its state here
}

CancellationToken CancellationToken::child() const {
  auto* p = static_cast<State*>(state());
  auto* c = new State;
  {
    std::lock_guard lock(p->mu);
    if (!p->cancelled.load(std::memory_order_relaxed)) {
      const std::uint32_t i = p->take_slot();
      p->slot(i).child = c;
      add_weak(c);
      c->parent = p;
      c->parent_slot = i;
      add_weak(p);
      return CancellationToken(c);
    }
  }
  c->cancelled.store(true, std::memory_order_release);
  return CancellationToken(c);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  return wait_cancelled(*this);
}

CancelRegistration CancellationToken::on_cancel(CancelCallback fn) const {
  auto* s = static_cast<State*>(state());
  {
    std::lock_guard lock(s->mu);
    if (!s->cancelled.load(std::memory_order_relaxed)) {
      const std::uint32_t i = s->take_slot();
      s->slot(i).fn = std::move(fn);
      add_weak(s);
      return CancelRegistration(s, i);
    }
  }
  fn();
  return {};
}

void CancelRegistration::release() noexcept {
  State* s = std::exchange(state_, nullptr);
  CancelCallback fn;  // destroyed outside the lock
  {
    std::lock_guard lock(s->mu);
    // Once cancelled, the canceller runs (or ran) the callback; once disposed, the disposer
    // drops it.
    if (!s->cancelled.load(std::memory_order_relaxed) && !s->disposed) {
      fn = std::move(s->slot(slot_).fn);
      s->give_back(slot_);
    }
  }
  drop_weak(s);
}

void CancellationToken::wait() const { (void)wait_for(std::chrono::nanoseconds::max()); }

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  if (is_cancelled()) return true;
  auto sleeper = std::make_shared<Sleeper>();
  auto registration = on_cancel([sleeper] {
    {
      std::lock_guard lock(sleeper->mu);
      sleeper->woken = true;
    }
    sleeper->cv.notify_all();
  });
  std::unique_lock lock(sleeper->mu);
  if (timeout == std::chrono::nanoseconds::max()) {
    sleeper->cv.wait(lock, [&] { return sleeper->woken; });
    return true;
  }
  return sleeper->cv.wait_for(lock, timeout, [&] { return sleeper->woken; });
}

}  // namespace quillbeck::core
