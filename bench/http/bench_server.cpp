// The server under load for run.sh: a fixed 200 JSON route, and a pass-through route that reads
// the request, forwards it with the pooled client to an upstream and returns the answer.
//
//   qb_http_bench_server <port> <threads> [upstream-port]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

using namespace quillbeck::http;

// Returns 2 on missing arguments, 1 if the port can't be bound and 0 after SIGINT or SIGTERM.
// Routes, listener and signal handler are all set up before any thread runs the context, so no
// handler sees a half-built server.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <threads> [upstream-port]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = std::atoi(argv[2]);
  std::string upstream = argc > 3 ? std::string("http://127.0.0.1:") + argv[3] : std::string();

  asio::io_context ctx(threads);
  auto client = Client::make(ctx.get_executor()).value();

  Router r;
  r.get("/json", [](Request&) -> Task<Response> {
    co_return Response::json(bhttp::status::ok, R"({"ok":true,"service":"bench"})");
  });
  // Both /v1 routes share this handler. A failure to read the request body answers 413; an
  // upstream failure, in sending or in reading the answer, becomes 502.
  auto forward = [client, upstream](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return Response::text(bhttp::status::payload_too_large, body.error().to_string());
    ClientRequest out;
    out.method = req.method();
    out.url = upstream + std::string(req.target());
    for (const auto& f : req.headers()) out.headers.insert(f.name_string(), f.value());
    out.body = req.take_body();
    // Captures are const in a lambda that isn't mutable; this copy is modifiable and lives in the
    // coroutine frame across the suspensions below.
    auto c = client;
    auto answer = co_await c.send(std::move(out));
    if (!answer) co_return Response::text(bhttp::status::bad_gateway, answer.error().to_string());
    auto bytes = co_await answer->body();
    if (!bytes) co_return Response::text(bhttp::status::bad_gateway, bytes.error().to_string());
    Response res(static_cast<bhttp::status>(answer->status()));
    // Of the upstream's headers only the content type is passed on. An empty value skips the set;
    // a value that set() refuses gives 502.
    if (auto ct = answer->header("content-type");
        !ct.empty() && !res.set(bhttp::field::content_type, ct)) {
      co_return Response::empty(bhttp::status::bad_gateway);
    }
    res.message.body() = std::move(*bytes);
    co_return res;
  };
  r.get("/v1/{rest}", forward);
  r.post("/v1/{rest}", forward);

  Server server(ctx.get_executor(), std::move(r).handler());
  auto acc = bind_tcp(ctx.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  if (!acc) {
    std::fprintf(stderr, "bind: %s\n", acc.error().message().c_str());
    return 1;
  }
  // This only queues the accept loop, which starts once a thread calls ctx.run().
  asio::co_spawn(ctx, server.serve(std::move(*acc)),
                 [](std::exception_ptr, quillbeck::core::Result<void, error_code> r) {
                   if (!r) std::fprintf(stderr, "serve: %s\n", r.error().message().c_str());
                 });
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) {
    server.stop();
    // Makes run() return on every thread without waiting for outstanding work, so the joins below
    // can finish.
    ctx.stop();
  });
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread also runs the context: 4 threads means 3 started here
  // plus main.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}
