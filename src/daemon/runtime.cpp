#include "daemon/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "daemon/logging.hpp"

namespace quillbeck::daemon::runtime {

namespace {

// A handler that throws must not take the process down: log it and keep serving.
void run_worker(boost::asio::io_context& ctx) {
  while (true) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logger("quillbeck_daemon::runtime")->error("unhandled exception in a task: {}", e.what());
    } catch (...) {
      logger("quillbeck_daemon::runtime")->error("unhandled exception in a task");
    }
  }
}

// The processors this process may run on. A daemon pinned to one core (taskset, a cpuset) runs
// one worker: more workers on one core only hand the scheduler's lock and wake-ups to each
// other at every step of every request.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

core::Result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned threads) {
  if (threads == 0) threads = usable_processors();
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      rt->workers_.emplace_back([ctx = &rt->ctx_] { run_worker(*ctx); });
    }
  } catch (const std::system_error& e) {
    return core::Err(std::string(e.what()));  // the destructor joins the workers already started
  }
  return rt;
}

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

Runtime::~Runtime() { stop(); }

}  // namespace quillbeck::daemon::runtime
