#pragma once
// The asynchronous runtime: one io_context run by a fixed pool of worker threads.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::daemon::runtime {

class Runtime {
 public:
  // Starts `threads` workers (0: one per processor the process may run on). The error is the system's own text when a
  // thread cannot be started.
  [[nodiscard]] static core::Result<std::unique_ptr<Runtime>, std::string> build(
      unsigned threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context, joins the workers and then destroys whatever work is still pending
  // (detached tasks end here).
  ~Runtime();

  boost::asio::io_context& context() { return ctx_; }

  // Runs `task` on the pool and blocks the calling thread (which must not be a worker) until it
  // completes; then stops the pool. An exception escaping the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(ctx_, std::move(task), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
    result.wait();
    stop();
    return result.get();
  }

  // Stops the context and joins the workers; idempotent.
  void stop();

 private:
  Runtime() : work_(boost::asio::make_work_guard(ctx_)) {}

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace quillbeck::daemon::runtime
