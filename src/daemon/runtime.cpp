#include "daemon/runtime.hpp"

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

}  // namespace

core::Result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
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
