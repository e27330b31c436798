#pragma once
// Mailbox<M>: the bounded command queue of an actor, and OneShot<T>: the reply to one command.
// Both sit on Asio's concurrent channel.
//
// - An actor owns one Mailbox and receives from it on its own task; any number of tasks and plain
//   threads send into it. A full mailbox makes senders wait (coroutines suspend, threads block)
//   until the actor takes a message; that is the back-pressure.
// - close() ends the mailbox for good: waiting and later senders fail, and every message still
//   queued is destroyed unread, so its reply sender closes its OneShot and the caller waiting on
//   it learns at once that no answer will come. Messages are never answered twice and a caller is
//   never left waiting on a closed mailbox.
// - OneShot<T>::make gives a sender that delivers one value and a receiver that waits for it. A
//   sender destroyed without sending closes the reply: the receiver gets nothing. A waiting
//   coroutine is resumed on its own executor; a blocking receiver needs no io_context. The
//   receiver may give up (abandon): its wait, under way or to come, ends with nothing, and a
//   value sent later is dropped.
// - idle() tells the actor's own thread that no message is on its way: none queued, none handed
//   to a waiting receive() that has not resumed yet, none waiting for room. An actor may then act
//   on a request at once without overtaking one that was sent before it.
//
// Blocking calls are for plain threads only (file watchers), never for an io_context thread;
// send_blocking completes through the io_context, so it needs that to be running. Like every Asio
// I/O object, mailboxes and replies must be destroyed before the io_context they were made on.
//
// Message types must be default-constructible (the channel builds empty ones when it reports an
// error). All members are safe to call from any thread.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace quillbeck::policy {

template <class M>
class Mailbox {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, M)>;

  struct State {
    State(const boost::asio::any_io_executor& ex, std::size_t capacity) : ch(ex, capacity) {}
    // A send is started only between entering (starting += 1, then closed still false) and
    // leaving; close() sets closed and then waits until no send is being started, so no message
    // can enter between the moment it empties the channel and the moment it shuts it. Both are
    // sequentially consistent, so a sender and close() cannot miss each other.
    std::atomic<int> starting{0};
    std::atomic<bool> closed{false};
    // Messages sent (or being sent) and not yet taken by the receiver. A sender counts its message
    // before the channel can hand it over, the receiver uncounts it once it holds it; a message
    // that fails to go in is uncounted by its sender. Messages dropped by close() stay counted.
    std::atomic<long> in_flight{0};
    std::mutex close_mu;  // serialises close() calls
    Channel ch;

    bool enter() {
      starting.fetch_add(1);
      if (!closed.load()) return true;
      starting.fetch_sub(1);
      return false;
    }
    void leave() { starting.fetch_sub(1); }
  };

 public:
  Mailbox(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : state_(std::make_shared<State>(ex, capacity)) {}

  // Queues msg, waiting for room. Completes with true once the message is queued, false when the
  // mailbox is (or gets) closed; the message is then destroyed.
  template <class Token>
  auto async_send(M msg, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [st = state_](auto handler, M m) {
          auto ex = boost::asio::get_associated_executor(handler, st->ch.get_executor());
          if (!st->enter()) {
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(false); });
            return;
          }
          st->in_flight.fetch_add(1);
          st->ch.async_send(
              boost::system::error_code{}, std::move(m),
              boost::asio::bind_executor(
                  ex, [st, h = std::move(handler)](boost::system::error_code ec) mutable {
                    if (ec) st->in_flight.fetch_sub(1);
                    std::move(h)(!ec);
                  }));
          st->leave();
        },
        token, std::move(msg));
  }

  enum class TrySend { kQueued, kFull, kClosed };
  // Queues msg when there is room, without waiting. On kFull msg is left as it was.
  TrySend try_send(M& msg) {
    if (!state_->enter()) return TrySend::kClosed;
    state_->in_flight.fetch_add(1);
    const bool queued = state_->ch.try_send(boost::system::error_code{}, std::move(msg));
    if (!queued) state_->in_flight.fetch_sub(1);
    state_->leave();
    return queued ? TrySend::kQueued : TrySend::kFull;
  }

  boost::asio::awaitable<bool> send(M msg) {
    // Fast path: room in the queue, so the sender goes on without a hand-off.
    switch (try_send(msg)) {
      case TrySend::kQueued:
        co_return true;
      case TrySend::kClosed:
        co_return false;
      case TrySend::kFull:
        break;
    }
    co_return co_await async_send(std::move(msg), boost::asio::use_awaitable);
  }

  // From a plain thread: blocks until queued (true) or closed (false).
  bool send_blocking(M msg) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    async_send(std::move(msg), [done](bool ok) { done->set_value(ok); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return false;  // the operation was destroyed with its io_context
    }
  }

  // For the actor. Takes a queued message without waiting; false when there is none.
  template <class F>
  bool try_receive(F&& f) {
    return state_->ch.try_receive([&f, st = state_.get()](boost::system::error_code, M m) {
      st->in_flight.fetch_sub(1);
      std::forward<F>(f)(std::move(m));
    });
  }

  // For the actor. The next message, or nothing once the mailbox is closed.
  boost::asio::awaitable<std::optional<M>> receive() {
    auto st = state_;
    auto [ec, m] = co_await st->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    st->in_flight.fetch_sub(1);
    co_return std::optional<M>(std::move(m));
  }

  // Closes for good (see the top of the file). Idempotent.
  void close() {
    std::lock_guard lock(state_->close_mu);
    if (state_->closed.exchange(true)) return;
    // Starting a send takes a moment and never waits, so this wait is short.
    while (state_->starting.load() != 0) std::this_thread::yield();
    // reset() fails waiting senders and receivers and destroys the queued messages; close() then
    // refuses every later operation.
    state_->ch.reset();
    state_->ch.close();
  }

  bool is_closed() const { return state_->closed.load(); }

  // For the actor's own thread, between messages: open, and every message sent before this call
  // (on any thread) has been taken by the receiver. A send under way on another thread at this
  // moment may count or not; it is not ordered before the call.
  bool idle() const { return state_->in_flight.load() == 0 && !state_->closed.load(); }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class OneShot {
  // A waiting coroutine's completion, resumed on the executor its handler names (the
  // coroutine's own), by default on the io_context the reply was made on.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> v) = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    WaiterFor(Handler h, const boost::asio::any_io_executor& fallback)
        : ex(boost::asio::get_associated_executor(h, fallback)), handler(std::move(h)) {}
    // Deferred rather than posted: an actor answering a batch of commands from a handler of the
    // waiter's own io_context queues every resumption on its thread and hands them over in one
    // go when the handler yields, instead of waking a thread per answer. Never runs inline.
    void complete(std::optional<T> v) override {
      boost::asio::defer(
          ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
    }
    boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor> ex;
    Handler handler;
  };

  // A waiter that fits is built inside the reply's state, so that waiting costs no allocation
  // of its own; a larger one lives on the heap.
  static constexpr std::size_t kInlineWaiter = 128;
  struct WaiterSlot {
    alignas(std::max_align_t) unsigned char buf[kInlineWaiter];
    Waiter* w = nullptr;
    template <class W, class... Args>
    void emplace(Args&&... args) {
      if constexpr (sizeof(W) <= kInlineWaiter && alignof(W) <= alignof(std::max_align_t)) {
        w = ::new (static_cast<void*>(buf)) W(std::forward<Args>(args)...);
      } else {
        w = new W(std::forward<Args>(args)...);
      }
    }
    void reset() {
      if (w == nullptr) return;
      if (static_cast<void*>(w) == static_cast<void*>(buf)) {
        w->~Waiter();
      } else {
        delete w;
      }
      w = nullptr;
    }
    WaiterSlot() = default;
    WaiterSlot(const WaiterSlot&) = delete;
    WaiterSlot& operator=(const WaiterSlot&) = delete;
    ~WaiterSlot() { reset(); }
  };

  struct State {
    explicit State(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    std::mutex mu;               // guards the members below
    std::condition_variable cv;  // wakes a blocking receiver
    bool done = false;           // sent or abandoned
    bool waiting = false;        // waiter holds a coroutine's completion
    std::optional<T> value;
    WaiterSlot waiter;

    // Ends the exchange with v (nothing: abandoned). Only the first call counts.
    void finish(std::optional<T> v) {
      bool resume = false;
      {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        resume = waiting;
        if (!resume) value = std::move(v);
      }
      cv.notify_all();
      // With done set and a waiter present, nobody else touches the waiter any more.
      if (resume) {
        waiter.w->complete(std::move(v));
        waiter.reset();
      }
    }

    // The receiver gives up: a wait under way or to come ends with nothing.
    void abandon() {
      bool resume = false;
      {
        std::lock_guard lock(mu);
        if (done) {
          if (!waiting) value.reset();
          return;
        }
        done = true;
        resume = waiting;
      }
      cv.notify_all();
      if (resume) {
        waiter.w->complete(std::nullopt);
        waiter.reset();
      }
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        abandon();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { abandon(); }

    // Delivers the value; a receiver that has gone drops it. Only the first call counts.
    void send(T value) {
      if (auto st = std::exchange(st_, nullptr)) st->finish(std::optional<T>(std::move(value)));
    }

   private:
    void abandon() {
      if (auto st = std::exchange(st_, nullptr)) st->finish(std::nullopt);
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // The value, or nothing when the sender went away without sending.
    template <class Token>
    auto async_receive(Token&& token) {
      return boost::asio::async_initiate<Token, void(std::optional<T>)>(
          [st = st_](auto handler) {
            std::unique_lock lock(st->mu);
            if (!st->done) {
              st->waiter.template emplace<WaiterFor<decltype(handler)>>(std::move(handler), st->ex);
              st->waiting = true;
              return;
            }
            std::optional<T> v = std::move(st->value);
            lock.unlock();
            WaiterFor<decltype(handler)>(std::move(handler), st->ex).complete(std::move(v));
          },
          token);
    }
    boost::asio::awaitable<std::optional<T>> receive() {
      return async_receive(boost::asio::use_awaitable);
    }
    // Gives up on the value, from any thread: a wait under way or to come ends with nothing.
    void abandon() const { st_->abandon(); }

    // From a plain thread; needs no running io_context.
    std::optional<T> receive_blocking() {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->done; });
      return std::move(st_->value);
    }

   private:
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex) {
    auto st = std::make_shared<State>(ex);
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace quillbeck::policy
