#pragma once
// The asynchronous runtime: a fixed pool of worker threads, each running an io_context of its
// own, marked as run by one thread (core/one_thread.hpp). The first context is the main one:
// the start-up task and every long-lived task run there.
// The agent-facing servers (the proxy, the SDK socket) spread their connections over all of
// them, so that a connection's steps stay on one thread instead of being handed between workers
// through a shared queue at every step.
#include <boost/asio/any_io_executor.hpp>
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
  // Stops the contexts, joins the workers and then destroys whatever work is still pending
  // (detached tasks end here).
  ~Runtime();

  // The main context.
  boost::asio::io_context& context();

  // Runs `task` on the main context and blocks the calling thread (which must not be a worker)
  // until it completes; then stops the pool. An exception escaping the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(context(), std::move(task), [&done](std::exception_ptr e, T value) {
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

  // Stops the contexts and joins the workers; idempotent.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  Runtime() = default;

  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> workers_;
};

// The executors of every worker of the runtime whose main context runs `ex`, the main one first;
// just `ex` when its context is not a runtime's main context (a test's own io_context).
std::vector<boost::asio::any_io_executor> worker_executors(const boost::asio::any_io_executor& ex);

}  // namespace quillbeck::daemon::runtime
