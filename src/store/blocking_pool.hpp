#pragma once
// BlockingPool: a small fixed set of threads for work that blocks (SQLite statements, bcrypt,
// SMTP), so that the I/O threads never wait on it.
//
//   auto rows = co_await blocking.run([&] { return store::list(pool); });
//
// `run` moves the function to a pool thread, runs it there and resumes the awaiting coroutine on
// its own executor with the result (an exception thrown by the function is rethrown in the
// coroutine). Safe to call from any thread. The pool must outlive every `run` in flight: the
// daemon builds it before the runtime and destroys it after the runtime has stopped.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/resume.hpp"

namespace quillbeck::store {

class BlockingPool {
 public:
  // `threads` is at least 1. Threads are named `name` (cut to the 15 characters Linux keeps).
  explicit BlockingPool(std::size_t threads, std::string name = "qb-blocking");
  ~BlockingPool();  // waits for queued work to finish, then joins the threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const noexcept { return threads_; }
  boost::asio::thread_pool::executor_type executor() noexcept { return pool_->get_executor(); }

  // Runs `f` on a pool thread without waiting for it.
  template <class F>
  void post(F f) {
    boost::asio::post(*pool_, std::move(f));
  }

  // Runs `f()` on a pool thread; the awaiting coroutine resumes on its own executor.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      Initiate<R> init{this};
      auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                            void(std::exception_ptr)>(
          init, boost::asio::use_awaitable, std::move(f));
      co_await std::move(op);
    } else {
      Initiate<R> init{this};
      auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                            void(std::exception_ptr, std::optional<R>)>(
          init, boost::asio::use_awaitable, std::move(f));
      std::optional<R> out = co_await std::move(op);
      co_return std::move(*out);
    }
  }

  // Waits until queued work is done and joins the threads. Idempotent. Called on one of the
  // pool's own threads (the last owner let go inside a task), the join is left to a helper
  // thread instead of waiting for itself.
  void join();

 private:
  template <class R>
  struct Initiate {
    BlockingPool* self;

    template <class Handler, class Fn>
    void operator()(Handler&& handler, Fn&& fn) const {
      boost::asio::post(*self->pool_, [h = std::forward<Handler>(handler),
                                       job = std::optional<std::decay_t<Fn>>(
                                           std::forward<Fn>(fn))]() mutable {
        std::exception_ptr ep;
        if constexpr (std::is_void_v<R>) {
          try {
            (*job)();
          } catch (...) {
            ep = std::current_exception();
          }
          job.reset();  // the job's captures go before the result is handed back
          core::resume_on_home(std::move(h), ep);
        } else {
          std::optional<R> out;
          try {
            out.emplace((*job)());
          } catch (...) {
            ep = std::current_exception();
          }
          job.reset();
          core::resume_on_home(std::move(h), ep, std::move(out));
        }
      });
    }
  };

  std::size_t threads_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace quillbeck::store
