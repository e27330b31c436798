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
//   sender destroyed without sending closes the reply: the receiver gets nothing.
//
// Blocking calls (send_blocking, receive_blocking) are for plain threads only (file watchers):
// their completion runs on the io_context, so they need it to be running, and must never be made
// from one of its threads. Like every Asio I/O object, mailboxes and replies must be destroyed
// before the io_context they were made on.
//
// Message and reply types must be default-constructible (the channel builds empty ones when it
// reports an error). All members are safe to call from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillbeck::core {

template <class M>
class Mailbox {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, M)>;

  struct State {
    State(const boost::asio::any_io_executor& ex, std::size_t capacity) : ch(ex, capacity) {}
    // Held while a send is started and while the mailbox closes, so that no message can enter
    // between the moment close() empties the channel and the moment it shuts it.
    std::mutex mu;
    bool closed = false;  // guarded by mu
    Channel ch;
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
          std::unique_lock lock(st->mu);
          if (st->closed) {
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(false); });
            return;
          }
          st->ch.async_send(boost::system::error_code{}, std::move(m),
                            boost::asio::bind_executor(
                                ex, [h = std::move(handler)](boost::system::error_code ec) mutable {
                                  std::move(h)(!ec);
                                }));
        },
        token, std::move(msg));
  }

  boost::asio::awaitable<bool> send(M msg) {
    return async_send(std::move(msg), boost::asio::use_awaitable);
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
    return state_->ch.try_receive(
        [&f](boost::system::error_code, M m) { std::forward<F>(f)(std::move(m)); });
  }

  // For the actor. The next message, or nothing once the mailbox is closed.
  boost::asio::awaitable<std::optional<M>> receive() {
    auto st = state_;
    auto [ec, m] = co_await st->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<M>(std::move(m));
  }

  // Closes for good (see the top of the file). Idempotent.
  void close() {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // reset() fails waiting senders and receivers and destroys the queued messages; close() then
    // refuses every later operation. Senders start only under mu, so none slips in between.
    state_->ch.reset();
    state_->ch.close();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class OneShot {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        abandon();
        ch_ = std::move(o.ch_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { abandon(); }

    // Delivers the value; a receiver that has gone drops it. Only the first call counts.
    void send(T value) {
      if (!ch_) return;
      auto ch = std::move(ch_);
      static_cast<void>(ch->try_send(boost::system::error_code{}, std::move(value)));
    }

   private:
    void abandon() {
      if (ch_) std::exchange(ch_, nullptr)->close();
    }
    std::shared_ptr<Channel> ch_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

    // The value, or nothing when the sender went away without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
      auto ch = ch_;
      auto [ec, v] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return std::optional<T>(std::move(v));
    }

    // From a plain thread.
    std::optional<T> receive_blocking() {
      auto done = std::make_shared<std::promise<std::optional<T>>>();
      auto result = done->get_future();
      ch_->async_receive([done](boost::system::error_code ec, T v) {
        done->set_value(ec ? std::nullopt : std::optional<T>(std::move(v)));
      });
      try {
        return result.get();
      } catch (const std::future_error&) {
        return std::nullopt;
      }
    }

   private:
    std::shared_ptr<Channel> ch_;
  };

  static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& ex) {
    auto ch = std::make_shared<Channel>(ex, 1);
    return {Sender(ch), Receiver(ch)};
  }
};

}  // namespace quillbeck::core
