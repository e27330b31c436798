// The router layer that attaches the client context: apart from the resolution itself, which
// needs nothing of the panel's state.
#include "panel/client_context.hpp"

namespace quillbeck::panel::client_context {

http::Middleware layer(AppState state) {
  return [state = std::move(state)](http::Request& req,
                                    const http::Handler& next) -> http::Task<http::Response> {
    auto cfg = state.config.load();
    const auto nets = cfg->listeners.panel.trusted_nets();
    req.ext().insert(ClientContext::resolve(peer_ip(req), req.headers(), nets));
    cfg.reset();
    co_return co_await next(req);
  };
}

}  // namespace quillbeck::panel::client_context
