/*
 * Takes a provider request from its route to the forwarded answer. The router built here puts the
 * browser checks in front of every route and starts one `serve` coroutine per provider request.
 * `serve` buffers the body, then runs intake, the spend gate and forwarding in that order, and
 * intake or the gate can end the request with an answer of its own. What those two stages produce
 * is moved into one `ForwardContext`, so neither result may be read once that is built. The shared
 * state is read through a const pointer, and each request's coroutine owns a reference to it.
 */
#include "proxy/server.hpp"

#include <boost/beast/core/string.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "http/browser_guard.hpp"
#include "http/router.hpp"
#include "proxy/agent_headers.hpp"
#include "proxy/anthropic_count.hpp"
#include "proxy/body.hpp"
#include "proxy/forward.hpp"
#include "proxy/gate.hpp"
#include "proxy/intake.hpp"

namespace quillbeck::proxy {
namespace {

using http::bhttp::status;

auto server_log() { return core::logger(kProxyLogTarget); }

// Streamed chat and text completions ask the provider for a usage chunk. A streamed Responses
// body is sent as received: those streams report usage in `response.completed` anyway, and the
// API knows no `stream_options`.
bool wants_include_usage(std::string_view provider, std::string_view path, bool stream) {
  return stream && provider == "openai" &&
         (path == "/v1/chat/completions" || path == "/v1/completions");
}

// The rewritten body, or none to send the received one.
http::Task<std::optional<std::string>> rewrite_body(const ProxyState& st, std::string_view body,
                                                    std::optional<IncludeUsageSplice> known) {
  // The lambda holds a view, not a copy, so the request's buffer has to stay in place until the
  // awaited run ends. `serve` keeps to this by taking the body out of the request only afterwards.
  auto inject = [body, known] { return inject_openai_include_usage(body, known); };
  std::optional<core::Result<std::optional<std::string>, BodyError>> out;
  // A body of exactly kCpuOffloadBytes is still rewritten inline, as is a body of any size when
  // there is no CPU pool.
  if (st.cpu && body.size() > kCpuOffloadBytes) {
    out.emplace(co_await st.cpu->run(inject));
  } else {
    out.emplace(inject());
  }
  // A failed rewrite does not fail the request: returning none makes the caller forward the
  // received bytes, without the added usage option.
  if (!*out) {
    server_log()->warn("inject_openai_include_usage failed; forwarding original body error={}",
                out->error().to_string());
    co_return std::nullopt;
  }
  // The first dereference opens the local optional, the second the Result. What is left is again
  // an optional, which may itself be empty when the received body can go out as it is.
  co_return std::move(**out);
}

http::Task<http::Response> health_task() { co_return health(); }

}  // namespace

http::Response health() { return http::Response::text(status::ok, "ok"); }

// `state` is taken by value so that the coroutine frame owns it across every suspension. `req` and
// the two views are not owned and must outlive the task; the router passes string literals for the
// views.
http::Task<http::Response> serve(std::shared_ptr<const ProxyState> state, http::Request& req,
                                 std::string_view provider, std::string_view upstream_path) {
  const ProxyState& st = *state;
  // Taken before the body is read, so the request's measured time includes the upload.
  const auto start = std::chrono::steady_clock::now();
  auto read = co_await req.read_body();
  if (!read) {
    const auto st_code = read.error().kind == http::BodyError::Kind::kTooLarge
                             ? status::payload_too_large
                             : status::bad_request;
    co_return http::Response::text(
        st_code, "Failed to buffer the request body: " + read.error().to_string());
  }
  const std::string_view body = *read;

  auto in = run_intake(st, provider, upstream_path, req.headers(), body, start);
  if (!in) co_return std::move(in).error();

  core::CancellationToken stopping = req.stopping();  // ends an approval hold at shutdown
  // The gate gets this token as an lvalue because forwarding needs it again, while `stopping` is
  // given away there.
  core::CancellationToken gone = req.client_gone();
  auto gate = co_await run_gate(st, *in, req.headers(), body, std::move(stopping), gone);
  if (auto* answer = std::get_if<http::Response>(&gate)) co_return std::move(*answer);
  // Refers into `gate`, which lives to the end of the coroutine. A pass has to carry its request
  // id, as the context dereferences that optional.
  GatePass& pass = std::get<GatePass>(gate);

  std::optional<std::string> rewritten;
  // Done after the gate, so a refused request costs no rewrite, and before `take_body`, because
  // the rewrite still reads `body`.
  if (wants_include_usage(provider, upstream_path, in->preview.stream)) {
    rewritten = co_await rewrite_body(st, body, in->preview.include_usage);
  }
  // Every member is given, so that no default (a fresh request id) is made only to be replaced.
  ForwardContext ctx{.provider = std::string(provider),
                     .path = std::string(upstream_path),
                     .headers = without_quillbeck_headers(req.headers()),
                     .body = req.take_body(),  // `body` is not used past this point
                     .rewritten_body = std::move(rewritten),
                     .model = std::move(in->preview.model),
                     .stream = in->preview.stream,
                     .agent_id = std::move(in->agent),
                     .agent_header = std::move(in->agent_header),
                     .tags = std::move(in->tags),
                     .targets = std::move(pass.targets),
                     .request_id = std::move(*pass.request_id),
                     .counted_input_tokens = pass.input_tokens,
                     .projected_cents = pass.projected_cents,
                     .decision = std::move(pass.decision),
                     .outcome_override = std::move(pass.outcome_override),
                     .cost_outlier = pass.cost_outlier,
                     .prices = std::move(pass.prices),
                     .kill_switch = std::move(in->kill_switch),
                     .client_gone = std::move(gone),
                     .request_start = start};
  co_return co_await forward_and_complete(st.forward, std::move(ctx));
}

http::Middleware browser_guard(http::HostRule names) {
  // Not a coroutine: every check is made before anything waits, and a request that passes gets
  // next(req)'s own task.
  return [names = std::move(names)](http::Request& req,
                                    const http::Handler& next) -> http::Task<http::Response> {
    // One pass over the fields, each taken at its first occurrence, as a lookup finds it.
    std::optional<std::string_view> host, origin, content_type, fetch_site;
    // The collected views point into the request's header fields; nothing is copied.
    for (const auto& f : req.headers()) {
      switch (f.name()) {
        case http::bhttp::field::host:
          if (!host) host = f.value();
          break;
        case http::bhttp::field::origin:
          if (!origin) origin = f.value();
          break;
        case http::bhttp::field::content_type:
          if (!content_type) content_type = f.value();
          break;
        default:
          // This header is matched by its text, ignoring case. Comparing the length with 14, the
          // length of "sec-fetch-site", first spares most other fields the comparison.
          if (!fetch_site && f.name_string().size() == 14 &&
              boost::beast::iequals(f.name_string(), "sec-fetch-site")) {
            fetch_site = f.value();
          }
          break;
      }
    }
    // A missing Host is put to the rule as an empty name rather than skipping the check.
    const std::string_view host_value = host.value_or(std::string_view());
    if (!http::host_allowed(names, host_value)) {
      return http::ready(http::Response::text(status::forbidden, "forbidden host"));
    }
    // Must follow the Host check: a page whose Origin and Host both name the same foreign host
    // would pass `same_origin`, and only the Host rule refuses it.
    if (origin && !http::is_loopback_origin(*origin) && !http::same_origin(*origin, host_value)) {
      return http::ready(http::Response::text(status::forbidden, "forbidden origin"));
    }
    // Also catches cross-site requests that browsers send without an Origin, such as an image
    // load. Other values, or no such header, pass.
    if (fetch_site && boost::beast::iequals(*fetch_site, "cross-site")) {
      return http::ready(http::Response::text(status::forbidden, "forbidden origin"));
    }
    // Only POST is checked, so a health GET passes with any Content-Type. A page that declares
    // JSON cross-origin must first get a preflight answered.
    if (req.method() == http::bhttp::verb::post && content_type &&
        !http::is_json_media_type(*content_type)) {
      return http::ready(http::Response::text(
          status::unsupported_media_type, "unsupported content-type: expected application/json"));
    }
    return next(req);
  };
}

http::Handler build_router(std::shared_ptr<const ProxyState> state) {
  http::Router router;
  http::HostRule names = state->names;
  router.get("/proxy/health", [](http::Request&) { return health_task(); });
  struct Route {
    const char* path;
    const char* provider;
  };
  static constexpr Route kRoutes[] = {{"/v1/messages", "anthropic"},
                                      {"/v1/chat/completions", "openai"},
                                      {"/v1/responses", "openai"},
                                      {"/v1/completions", "openai"}};
  for (const Route& r : kRoutes) {
    // Each handler copies the shared pointer, so the state lives as long as the router's handler
    // does. `r.path` serves as both the route matched here and the path sent upstream.
    router.post(r.path, [state, r](http::Request& req) {
      return serve(state, req, r.provider, r.path);
    });
  }
  router.layer(browser_guard(std::move(names)));
  return std::move(router).handler();
}

}  // namespace quillbeck::proxy
