#pragma once
// JoinableTask: a coroutine spawned on the runtime whose end the wiring can await at teardown.
// An exception that ends it is logged at ERROR on the given target. Copies share one task; safe
// to use from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "core/cancel.hpp"
#include "core/log.hpp"

namespace quillbeck::daemon {

class JoinableTask {
 public:
  // A task that has already ended (for steps that start nothing).
  static JoinableTask finished() {
    JoinableTask t;
    t.done_.cancel();
    return t;
  }

  static JoinableTask spawn(const boost::asio::any_io_executor& ex,
                            boost::asio::awaitable<void> body, std::string target,
                            std::string what) {
    JoinableTask t;
    auto done = t.done_;
    // On a strand of its own: the loops race timers against tokens with awaitable operators,
    // whose branches must not run on two threads at once.
    boost::asio::co_spawn(
        boost::asio::make_strand(ex), std::move(body),
        [done, target = std::move(target), what = std::move(what)](std::exception_ptr e) {
          core::log_task_failure(target, what, e);
          done.cancel();
        });
    return t;
  }

  // Completes once the task has ended.
  boost::asio::awaitable<void> join() const {
    const core::CancellationToken done = done_;
    co_await done.cancelled();
  }
  bool is_finished() const { return done_.is_cancelled(); }

 private:
  core::CancellationToken done_;
};

}  // namespace quillbeck::daemon
