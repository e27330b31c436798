#include "store/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quillbeck::store {

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : threads_(std::max<std::size_t>(threads, 1)),
      pool_(std::make_unique<boost::asio::thread_pool>(threads_)) {
  // Name every thread: one task per thread that renames itself and then waits until all have
  // run, so that no thread takes two of them. The state is shared because a task may still be
  // leaving its wait after the constructor has returned.
  struct Naming {
    std::mutex m;
    std::condition_variable cv;
    std::size_t named = 0;
  };
  auto naming = std::make_shared<Naming>();
  std::string short_name = name.substr(0, 15);
  const std::size_t total = threads_;
  for (std::size_t i = 0; i < total; ++i) {
    boost::asio::post(*pool_, [naming, short_name, total] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      std::unique_lock lock(naming->m);
      ++naming->named;
      naming->cv.notify_all();
      naming->cv.wait(lock, [&] { return naming->named == total; });
    });
  }
  std::unique_lock lock(naming->m);
  naming->cv.wait(lock, [&] { return naming->named == total; });
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
  if (!pool_) return;
  if (pool_->get_executor().running_in_this_thread()) {
    std::thread([p = std::move(pool_)] { p->join(); }).detach();
    return;
  }
  pool_->join();
  pool_.reset();
}

}  // namespace quillbeck::store
