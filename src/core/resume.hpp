#pragma once
// Handing a result from a foreign thread (a blocking pool, the audit writer's thread) back to
// the coroutine that waits for it.
//
// The completion is posted to the handler's own executor with everything that refers to that
// executor moved into the posted operation, so the foreign thread touches nothing of the
// handler's io_context once the post has returned. That context may be stopped and destroyed a
// moment later (a test's I/O threads at the end of a test, the runtime at exit); a tracked
// executor or a captured job destroyed afterwards on the foreign thread would then write into
// freed memory, or into a new io_context built at the same address. The awaiting coroutine's
// own spawn keeps its io_context running until it completes, so no extra work is tracked here.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <tuple>
#include <utility>

namespace quillbeck::core {

template <class Handler, class... Args>
void resume_on_home(Handler&& handler, Args&&... args) {
  auto home = boost::asio::get_associated_executor(handler);
  boost::asio::post(boost::asio::bind_executor(
      std::move(home), [h = std::forward<Handler>(handler),
                        a = std::make_tuple(std::forward<Args>(args)...)]() mutable {
        std::apply([&h](auto&&... xs) { std::move(h)(std::move(xs)...); }, std::move(a));
      }));
}

}  // namespace quillbeck::core
