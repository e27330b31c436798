#pragma once
// Serialises first-run setups: two overlapping setups must not both find zero users and both
// create an administrator. An asynchronous lock: waiting for it suspends the coroutine and never
// blocks an I/O thread. Safe to use from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

namespace quillbeck::panel {

class SetupGate {
 public:
  // Held while alive; releases the gate when destroyed.
  class Held {
   public:
    explicit Held(SetupGate* gate) : gate_(gate) {}
    Held(Held&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (gate_) gate_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    SetupGate* gate_;
  };

  explicit SetupGate(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  // Waits until no other setup holds the gate. False only when the wait was cancelled.
  boost::asio::awaitable<std::optional<Held>> acquire() {
    auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Held(this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quillbeck::panel
