#include "daemon/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <exception>
#include <system_error>

#include "core/one_thread.hpp"
#include "daemon/logging.hpp"

namespace quillbeck::daemon::runtime {

namespace {

// A handler that throws must not take the process down: log it and keep serving.
void run_worker(boost::asio::io_context& ctx) {
  core::run_here_alone(ctx);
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

// An io_context whose pending work can be destroyed before the context itself.
struct Runtime::Context : boost::asio::io_context {
  Context() : io_context(1) {}  // run by one thread
  using io_context::shutdown;
};

namespace {

// Registered on a runtime's main context: the executors of all its workers.
class WorkerSet : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // NOLINT: asio's service identity
  explicit WorkerSet(boost::asio::execution_context& ctx) : service(ctx) {}
  WorkerSet(boost::asio::execution_context& ctx, std::vector<boost::asio::any_io_executor> ex)
      : service(ctx), executors(std::move(ex)) {}
  std::vector<boost::asio::any_io_executor> executors;  // set once, before any worker starts

 private:
  void shutdown() override {}
};

}  // namespace

std::vector<boost::asio::any_io_executor> worker_executors(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<WorkerSet>(ctx)) return {ex};
  return boost::asio::use_service<WorkerSet>(ctx).executors;
}

core::Result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned threads) {
  if (threads == 0) threads = usable_processors();
  std::unique_ptr<Runtime> rt(new Runtime());
  std::vector<boost::asio::any_io_executor> executors;
  for (unsigned i = 0; i < threads; ++i) {
    auto& ctx = *rt->contexts_.emplace_back(std::make_unique<Context>());
    core::mark_run_by_one_thread(ctx);  // its worker alone runs it
    rt->work_.push_back(boost::asio::make_work_guard(ctx));
    executors.push_back(ctx.get_executor());
  }
  boost::asio::make_service<WorkerSet>(rt->context(), std::move(executors));
  try {
    rt->workers_.reserve(threads);
    for (auto& ctx : rt->contexts_) {
      rt->workers_.emplace_back([ctx = ctx.get()] { run_worker(*ctx); });
    }
  } catch (const std::system_error& e) {
    return core::Err(std::string(e.what()));  // the destructor joins the workers already started
  }
  return rt;
}

void Runtime::stop() {
  for (auto& w : work_) w.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

boost::asio::io_context& Runtime::context() { return *contexts_.front(); }

Runtime::~Runtime() {
  stop();
  // Pending work of one context can hold objects of another (a connection's socket in a task of
  // the main context): every context drops its pending work before any of them is destroyed.
  for (auto& ctx : contexts_) ctx->shutdown();
}

}  // namespace quillbeck::daemon::runtime
