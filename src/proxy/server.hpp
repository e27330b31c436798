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
//
// Before any route, what a browser could send is refused, so that a web page can neither spend
// through the gateway's credentials nor read an answer: a `Host` outside the listener's rule
// (403 "forbidden host"), an `Origin` that is neither a loopback origin nor the listener's own,
// or `Sec-Fetch-Site: cross-site` (403 "forbidden origin"), and on the provider routes a body
// declared as anything but JSON (415), such as the text/plain a page may post without asking
// first. A request without `Content-Type` is taken as JSON: no browser sends one cross-origin
// without an `Origin`.
http::Handler build_router(std::shared_ptr<const ProxyState> state);

// The layer described above; `names` is the listener's Host rule.
http::Middleware browser_guard(http::HostRule names);

// 200 "ok".
http::Response health();

// The whole pipeline for one provider request; holds the state for the request's length. Bodies
// over the server's limit are answered 413.
http::Task<http::Response> serve(std::shared_ptr<const ProxyState> state, http::Request& req,
                                 std::string_view provider, std::string_view upstream_path);

}  // namespace quillbeck::proxy
