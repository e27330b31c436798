#pragma once
// The Prometheus outlet: the process-wide metrics recorder and the plain HTTP listener that
// answers GET (and HEAD) `/metrics` with its text exposition. No authentication, no other route,
// no state besides the render handle.
//
//   /metrics, GET or HEAD   200 "text/plain; charset=utf-8", the exposition rendered now
//   /metrics, other method  405 with "allow: GET,HEAD"
//   any other path          404, empty body
//
// Thread safety: the handle and the handler are safe to use from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "core/error_chain.hpp"
#include "core/result.hpp"
#include "http/connection_budget.hpp"
#include "http/handler.hpp"
#include "metrics/registry.hpp"

namespace quillbeck::telemetry::metrics_endpoint {

// A cheap shared clone of the recorder that renders its current values on demand.
class RenderHandle {
 public:
  explicit RenderHandle(std::shared_ptr<metrics::MetricsRegistry> registry)
      : registry_(std::move(registry)) {}
  std::string render() const { return registry_->render_prometheus(); }
  metrics::MetricsRegistry& registry() const { return *registry_; }

 private:
  std::shared_ptr<metrics::MetricsRegistry> registry_;
};

// Makes a registry and installs it as the process-wide metrics recorder. Fails with
// "install global Prometheus recorder (already installed?)" when one is installed already.
[[nodiscard]] core::Result<RenderHandle, core::StartupError> install_recorder();

// The handler of GET `/metrics`.
http::Task<http::Response> render(const RenderHandle& handle);

// The router of the listener (the table above).
http::Handler router(RenderHandle handle);

// The failure of the listener task; `message` is what the daemon logs, `cause` the lower layer's.
struct ServeError {
  std::string message;  // "bind metrics listener {addr}", or "metrics server failed"
  std::string cause;
  // The message alone, as the daemon logs it.
  const std::string& to_string() const { return message; }
};

// Binds a TCP listener on `addr` and serves the router on it until the process ends (or the
// surrounding task is destroyed); completes only with an error. Its connections count against
// `budget` when one is given.
http::Task<core::Result<void, ServeError>> serve(
    boost::asio::ip::tcp::endpoint addr, RenderHandle handle,
    std::shared_ptr<http::ConnectionBudget> budget = nullptr);
// The same on a listener already bound.
http::Task<core::Result<void, ServeError>> serve_on(
    boost::asio::ip::tcp::acceptor acceptor, RenderHandle handle,
    std::shared_ptr<http::ConnectionBudget> budget = nullptr);

}  // namespace quillbeck::telemetry::metrics_endpoint
