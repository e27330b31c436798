/*
 * Binds an owner-only Unix socket, serves the SDK router on it and takes the socket file away when
 * asked to stop. Binding does the steps that can fail early and yields a listener; serving then
 * moves the acceptor out of that listener, so a listener can be served once. A separate watcher
 * coroutine, holding its own server handle and path, turns the cancelled token into a stop while
 * the accept loop runs. The free function at the end joins both steps for callers that need no
 * listener in between.
 */
#include "sdk_api/uds.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "core/log.hpp"
#include "sdk_api/peer_capture.hpp"
#include "sdk_api/router.hpp"

namespace quillbeck::sdk_api::uds {

namespace asio = boost::asio;

namespace {

// Call this straight after the failing system call: a later call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Carries only the number over, into the same category that last_error() uses.
std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::generic_category());
}

// Removes a socket file at the path (following a symbolic link to find out what it is). Any
// other file is left for the bind to refuse.
std::error_code remove_stale(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat counts as nothing to remove. A dangling link ends here too, and the bind then
  // fails because the link occupies the name.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return {};
  // unlink removes the name itself: for a link to a socket the link goes and its target stays.
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// Restores the file-creation mask when the scope ends.
class UmaskGuard {
 public:
  // The mask belongs to the whole process, so files that other threads create in this scope are
  // narrowed too; keep the scope short.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  // A copy would put the old mask back a second time, possibly over a newer one.
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// Parameters are taken by value because the spawned coroutine keeps them in its own frame,
// independent of the listener.
http::Task<void> stop_when_cancelled(core::CancellationToken stop, http::Server server,
                                     std::filesystem::path path) {
  co_await stop.cancelled();
  core::logger(kLogTarget)->info("sdk_api UDS shutdown requested");
  // The file may already be gone, and a failed removal must not keep the server from stopping.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  server.stop();
}

}  // namespace

http::ServerOptions UdsListener::default_options() {
  http::ServerOptions o;
  o.head_timeout.reset();
  o.idle_timeout.reset();
  return o;
}

core::Result<UdsListener, std::error_code> UdsListener::bind(
    asio::any_io_executor executor, std::filesystem::path path, SharedState state,
    std::shared_ptr<const config::LabelOverrides> labels, http::ServerOptions options) {
  if (auto ec = remove_stale(path)) return core::Err{ec};
  // The lambda confines the tightened mask to the bind call. Mask 0177 leaves 0777 & ~0177 = 0600.
  auto acceptor = [&] {
    UmaskGuard tight(0177);
    return http::bind_unix(executor, path.string());
  }();
  if (!acceptor) return core::Err{to_std(acceptor.error())};
  if (::chmod(path.c_str(), 0600) != 0) return core::Err{last_error()};

  // The connection hook dereferences the labels, so null becomes an empty set here.
  if (!labels) labels = std::make_shared<const config::LabelOverrides>();
  // Capturing the shared pointer by value keeps the labels alive as long as the hook.
  options.on_connect = [labels](http::ConnectionInfo& info) {
    if (!info.peer) return;
    auto peer = std::make_shared<const core::PeerInfo>(peer_capture::finish(*info.peer, *labels));
    core::logger(kLogTarget)
        ->debug("uds peer captured pid={} uid={} app={}", peer->pid, peer->uid,
                peer->app.value_or(""));
    info.ext.insert(peer_capture::SharedPeer(std::move(peer)));
  };
  http::Server server(executor, build_router(std::move(state)), std::move(options));
  return UdsListener(std::move(path), std::move(server), std::move(*acceptor));
}

http::Task<core::Result<void, std::error_code>> UdsListener::serve(core::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  // Spawned before the await below, which would otherwise hold this coroutine with nothing
  // watching the token.
  asio::co_spawn(ex, stop_when_cancelled(stop, server_, path_),
                 core::log_task_failure_handler(kLogTarget, "sdk_api stop watcher"));
  auto served = co_await server_.serve(std::move(acceptor_));
  if (!served) co_return core::Err{to_std(served.error())};
  co_await server_.join();
  co_return core::Ok{};
}

http::Task<core::Result<void, std::error_code>> serve_uds(
    std::filesystem::path path, SharedState state,
    std::shared_ptr<const config::LabelOverrides> labels, core::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  // The path is copied, not moved, because the log line below still needs it.
  auto listener = UdsListener::bind(ex, path, std::move(state), std::move(labels));
  if (!listener) co_return core::Err{listener.error()};
  core::logger(kLogTarget)->info("sdk_api UDS listening on {}", path.string());
  // Awaited in place so that the listener, a local of this frame, outlives the member coroutine
  // using it.
  co_return co_await listener->serve(std::move(stop));
}

}  // namespace quillbeck::sdk_api::uds
