// Parses the input as an HTTP/1.1 request the way the server does (head limit, body limit) and
// routes it through a router with literal and parameter routes, a layer, the query and path
// extractors and the WebSocket upgrade check. (The strict JSON reader behind the JSON body
// extractor belongs to core and is not built here.)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "http/extract.hpp"
#include "http/fields.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

using namespace quillbeck::http;

namespace {

Handler build() {
  Router r;
  r.get("/api/health", [](Request&) -> Task<Response> {
    co_return Response::text(bhttp::status::ok, "ok");
  });
  r.post("/api/login", [](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    co_return Response::text(bhttp::status::ok,
                             body ? std::string(*body) : body.error().to_string());
  });
  r.get("/api/teams/{id}/members/{user}", [](Request& req) -> Task<Response> {
    auto id = path_param_i64(req, "id");
    if (!id) co_return std::move(id).error();
    co_return Response::text(bhttp::status::ok, std::string(*req.param("user")));
  });
  r.get("/api/spend", [](Request& req) -> Task<Response> {
    auto q = query_params(req);
    if (!q) co_return std::move(q).error();
    co_return Response::text(bhttp::status::ok, std::string(q->get("since").value_or("")));
  });
  r.get("/api/events", [](Request& req) -> Task<Response> {
    auto ok = check_websocket_upgrade(req);
    if (!ok) co_return std::move(ok).error();
    co_return Response::empty(bhttp::status::ok);
  });
  r.fallback([](Request& req) -> Task<Response> {
    co_return Response::text(bhttp::status::ok, std::string(req.path()));
  });
  r.layer([](Request& req, const Handler& next) -> Task<Response> {
    req.ext().insert<std::string>(std::string(req.header("x-agent")));
    co_return co_await next(req);
  });
  return std::move(r).handler();
}

const Handler& app() {
  static const Handler h = build();
  return h;
}

// Whatever the request, the answer is one the server can write: a real status and a head whose
// fields cannot be split.
Task<void> serve_one(Request& req) {
  Response res = co_await app()(req);
  res.message.prepare_payload();
  const unsigned status = res.message.result_int();
  if (status < 100 || status > 599 || !valid_response_head(res.message.base())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  error_code ec;
  auto consumed = parser.put(asio::buffer(data, size), ec);
  (void)consumed;
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return 0;
  ConnectionInfo conn;
  Request req(parser.get(), conn, nullptr);
  asio::io_context ctx;
  asio::co_spawn(ctx, serve_one(req), asio::detached);
  ctx.run();
  return 0;
}
