#pragma once
// The proxy's router: the health check and the four provider routes, each running the one
// request pipeline (`serve`): intake, spend gate, forwarding. Failures inside the pipeline
// become HTTP answers, never errors of the handler.
#include <memory>
#include <string_view>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "proxy/state.hpp"

namespace quillbeck::proxy {

// GET /proxy/health; POST /v1/messages (anthropic), /v1/chat/completions, /v1/responses,
// /v1/completions (openai). The state is shared by every request; the handler is safe to call
// from any thread.
http::Handler build_router(std::shared_ptr<const ProxyState> state);

// 200 "ok".
http::Response health();

// The whole pipeline for one provider request. Bodies over the server's limit are answered 413.
http::Task<http::Response> serve(const ProxyState& state, http::Request& req,
                                 std::string_view provider, std::string_view upstream_path);

}  // namespace quillbeck::proxy
