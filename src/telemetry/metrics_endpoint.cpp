/*
 * Installs the metrics registry and serves its text over HTTP. install_recorder() yields a handle
 * that shares the registry with the recorder; serve() binds the address and passes the listener to
 * serve_on(), which runs a server around router(). Each request renders the registry afresh, so no
 * output is kept between scrapes.
 */
#include "telemetry/metrics_endpoint.hpp"

#include <boost/asio/this_coro.hpp>
#include <sstream>

#include "http/router.hpp"
#include "http/server.hpp"

namespace quillbeck::telemetry::metrics_endpoint {

namespace {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

}  // namespace

core::Result<RenderHandle, core::StartupError> install_recorder() {
  auto registry = std::make_shared<metrics::MetricsRegistry>();
  // Recorder and handle share one registry, so what is recorded shows up in render(). When
  // installation fails, this new registry is simply dropped.
  if (!metrics::install_metrics_recorder(registry)) {
    return core::Err(core::add_context(std::string("a metrics recorder is already installed"),
                                       "install global Prometheus recorder (already installed?)"));
  }
  return RenderHandle(std::move(registry));
}

// The coroutine keeps only a reference, so the handle must outlive the task; in router() the
// route's lambda owns it.
http::Task<http::Response> render(const RenderHandle& handle) {
  co_return http::Response::text(http::bhttp::status::ok, handle.render());
}

http::Handler router(RenderHandle handle) {
  http::Router r;
  // Only GET is registered; the answers to HEAD and to other methods come from the http layer.
  r.get("/metrics", [handle = std::move(handle)](http::Request&) { return render(handle); });
  return std::move(r).handler();
}

http::Task<core::Result<void, ServeError>> serve(boost::asio::ip::tcp::endpoint addr,
                                                 RenderHandle handle,
                                                 std::shared_ptr<http::ConnectionBudget> budget) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto acceptor = http::bind_tcp(ex, addr);
  // The bind error goes into `cause`, while `message` names the address.
  if (!acceptor) {
    co_return core::Err(
        ServeError{"bind metrics listener " + endpoint_text(addr), acceptor.error().message()});
  }
  co_return co_await serve_on(std::move(*acceptor), std::move(handle), std::move(budget));
}

http::Task<core::Result<void, ServeError>> serve_on(
    boost::asio::ip::tcp::acceptor acceptor, RenderHandle handle,
    std::shared_ptr<http::ConnectionBudget> budget) {
  auto ex = co_await boost::asio::this_coro::executor;
  http::ServerOptions options;
  options.budget = std::move(budget);
  // The server lives in this coroutine's frame, so destroying the task destroys it too.
  http::Server server(ex, router(std::move(handle)), std::move(options));
  auto served = co_await server.serve(std::move(acceptor));
  if (!served) co_return core::Err(ServeError{"metrics server failed", served.error().message()});
  // The server ends without an error only after stop(), which nothing calls.
  co_return core::Err(ServeError{"metrics server failed", "the listener stopped"});
}

}  // namespace quillbeck::telemetry::metrics_endpoint
