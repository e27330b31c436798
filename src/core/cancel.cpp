#include "core/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quillbeck::core {

namespace {
// Each coroutine waiting on a token parks on its own channel, made on its own executor. The
// channel belongs to the io_context's channel service, so a waiter still parked when the
// io_context shuts down is destroyed with it, and Asio's per-operation cancellation of a channel
// receive is what lets cancelled() lose a race cleanly.
using WaitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<WaitChannel>> waiters;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;  // children size at which expired entries are dropped

  // Registers a waiter unless already cancelled; returns 0 when cancelled.
  std::uint64_t add_waiter(const std::shared_ptr<WaitChannel>& ch) {
    std::lock_guard lock(mu);
    if (cancelled.load(std::memory_order_relaxed)) return 0;
    std::uint64_t id = next_id++;
    waiters.emplace(id, ch);
    return id;
  }
  void remove_waiter(std::uint64_t id) {
    std::lock_guard lock(mu);
    waiters.erase(id);
  }
};

namespace {

void cancel_state(const std::shared_ptr<CancellationToken::State>& root) {
  // Iterative over the tree of children, so a deep chain cannot exhaust the stack.
  std::vector<std::shared_ptr<CancellationToken::State>> todo{root};
  while (!todo.empty()) {
    auto s = std::move(todo.back());
    todo.pop_back();
    std::unordered_map<std::uint64_t, std::weak_ptr<WaitChannel>> waiters;
    std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<CancellationToken::State>> children;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled.exchange(true)) continue;
      waiters.swap(s->waiters);
      callbacks.swap(s->callbacks);
      children.swap(s->children);
    }
    s->cv.notify_all();
    for (auto& [id, weak] : waiters) {
      if (auto ch = weak.lock()) ch->close();  // completes the parked receive
    }
    for (auto& [id, fn] : callbacks) {
      try {
        fn();
      } catch (...) {  // cancel() is noexcept; a callback has no one to report to
      }
    }
    for (auto& weak : children) {
      if (auto c = weak.lock()) todo.push_back(std::move(c));
    }
  }
}

boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> s) {
  if (s->cancelled.load(std::memory_order_acquire)) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = std::make_shared<WaitChannel>(ex, 0);
  const std::uint64_t id = s->add_waiter(ch);
  if (id == 0) co_return;
  struct Unregister {
    CancellationToken::State* s;
    std::uint64_t id;
    ~Unregister() { s->remove_waiter(id); }
  } unregister{s.get(), id};

  auto op = ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await std::move(op);  // the error tells nothing the flag does not
  // Closed by cancel(): done. Anything else is the cancellation of this wait itself, reported
  // as Asio reports an aborted operation.
  if (s->cancelled.load(std::memory_order_acquire)) co_return;
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const noexcept { cancel_state(state_); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      // Drop children that are gone, so a long-lived parent does not grow without bound.
      auto& v = state_->children;
      if (v.size() >= state_->prune_at) {
        std::erase_if(v, [](const std::weak_ptr<State>& w) { return w.expired(); });
        state_->prune_at = std::max<std::size_t>(16, 2 * v.size());
      }
      v.push_back(c);
      return CancellationToken(std::move(c));
    }
  }
  c->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(c));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

void CancelRegistration::reset() noexcept {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::function<void()> fn;  // destroyed outside the lock
    std::lock_guard lock(s->mu);
    if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
  }
  state_.reset();
  id_ = 0;
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

}  // namespace quillbeck::core
