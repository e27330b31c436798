// Streaming pass-through benchmark, run by hand (cmake --preset bench):
//   qb_proxy_stream_bench [rounds] [streams]
//
// 1. Time to first chunk: one connection at a time, the agent's time from sending a streamed
//    request to receiving the first SSE event, straight to a loopback SSE mock and through the
//    proxy to the same mock, in alternating rounds. Reports both medians, the added time and
//    their ratio.
// 2. Memory per open stream: `streams` streams held open at once (each has received its first
//    event), straight to the mock and then through the proxy; the growth of the resident set
//    divided by the number of streams for each, and the difference, which is the proxy's own
//    share (its two connections, its exchange and its stream state).
// Everything runs in this process on loopback, on two I/O threads.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "proxy/forward.hpp"

namespace {

using namespace quillbeck;
namespace asio = http::asio;
namespace bhttp = http::bhttp;
using http::Task;
using Clock = std::chrono::steady_clock;

const std::string kFirst = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n";
const std::string kRest =
    "data: {\"choices\":[{\"delta\":{\"content\":\" world\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":2}}\n\n"
    "data: [DONE]\n\n";

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Bench {
  http::testing::IoThreads io{2};
  core::CancellationToken release;  // lets held streams finish
  std::unique_ptr<http::Server> mock;
  std::unique_ptr<http::Server> proxy;
  std::string mock_base, proxy_base;
  proxy::ForwardDeps deps;
  std::atomic<std::uint64_t> rows{0};

  Bench() {
    http::Router r;
    // /sse: the whole stream at once. /held: the first event, then the rest once released.
    r.post("/v1/chat/completions", [](http::Request& req) -> Task<http::Response> {
      (void)co_await req.read_body();
      auto res =
          http::Response::streaming(bhttp::status::ok, [](http::BodyWriter& w) -> Task<void> {
            if (!co_await w.write(kFirst)) co_return;
            co_await w.write(kRest);
          });
      (void)res.set(bhttp::field::content_type, "text/event-stream");
      co_return res;
    });
    r.post("/held/v1/chat/completions", [this](http::Request& req) -> Task<http::Response> {
      (void)co_await req.read_body();
      auto rel = release;
      auto res =
          http::Response::streaming(bhttp::status::ok, [rel](http::BodyWriter& w) -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            if (!co_await w.write(kFirst)) co_return;
            auto released = rel.cancelled();
            auto gone = w.wait_client_gone();
            co_await (std::move(released) || std::move(gone));
            co_await w.write(kRest);
          });
      (void)res.set(bhttp::field::content_type, "text/event-stream");
      co_return res;
    });
    http::ServerOptions opts;
    mock = std::make_unique<http::Server>(io.executor(), std::move(r).handler(), opts);
    mock_base = "http://127.0.0.1:" +
                std::to_string(http::testing::serve_on_loopback(*mock, io.executor()));

    http::ClientOptions co;
    co.max_idle_per_origin = 4096;
    deps.direct_client =
        std::make_shared<http::Client>(std::move(*http::Client::make(io.executor(), co)));
    deps.openai_base = mock_base;
    deps.audit = [this](core::AuditEvent&&) {
      rows.fetch_add(1, std::memory_order_relaxed);
      return true;
    };
    auto handler = [this](http::Request& req) -> Task<http::Response> {
      (void)co_await req.read_body();
      proxy::ForwardContext ctx;
      ctx.provider = "openai";
      ctx.path =
          req.target().starts_with("/held") ? "/held/v1/chat/completions" : "/v1/chat/completions";
      ctx.headers = req.headers();
      ctx.body = req.take_body();
      ctx.model = "gpt-4o-mini";
      ctx.stream = true;
      co_return co_await proxy::forward_and_complete(deps, std::move(ctx));
    };
    proxy = std::make_unique<http::Server>(io.executor(), handler, opts);
    proxy_base = "http://127.0.0.1:" +
                 std::to_string(http::testing::serve_on_loopback(*proxy, io.executor()));
  }

  ~Bench() {
    release.cancel();
    mock->stop();
    proxy->stop();
    io.run(mock->join());
    io.run(proxy->join());
  }

  // Microseconds from sending to the first chunk; the rest of the stream is read too.
  Task<double> first_chunk_us(http::Client& client, std::string url) {
    http::ClientRequest req;
    req.method = bhttp::verb::post;
    req.url = std::move(url);
    req.body = R"({"model":"gpt-4o-mini","stream":true,"messages":[]})";
    const auto t0 = Clock::now();
    auto resp = co_await client.send(std::move(req));
    if (!resp) throw std::runtime_error(resp.error().to_string());
    auto c = co_await resp->next_chunk();
    const auto t1 = Clock::now();
    if (!c || !*c) throw std::runtime_error("no first chunk");
    for (;;) {
      auto more = co_await resp->next_chunk();
      if (!more || !*more) break;
    }
    co_return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

  void ttfc(int rounds) {
    auto client = std::move(*http::Client::make(io.executor()));
    std::vector<double> direct, proxied;
    for (int i = 0; i < 20; ++i) {  // warm both paths and their pooled connections
      io.run(first_chunk_us(client, mock_base + "/v1/chat/completions"));
      io.run(first_chunk_us(client, proxy_base + "/v1/chat/completions"));
    }
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        direct.push_back(io.run(first_chunk_us(client, mock_base + "/v1/chat/completions")));
        proxied.push_back(io.run(first_chunk_us(client, proxy_base + "/v1/chat/completions")));
      } else {
        proxied.push_back(io.run(first_chunk_us(client, proxy_base + "/v1/chat/completions")));
        direct.push_back(io.run(first_chunk_us(client, mock_base + "/v1/chat/completions")));
      }
    }
    const double d = median(direct), p = median(proxied);
    std::printf("time to first chunk, %d rounds each, one connection:\n", rounds);
    std::printf("  direct   median %8.1f us\n  proxied  median %8.1f us\n", d, p);
    std::printf("  added by the proxy %8.1f us   ratio proxied/direct %.2f\n", p - d,
                d > 0 ? p / d : 0);
  }

  // Opens n streams at once and waits until each has its first chunk; returns the RSS growth.
  std::size_t hold_open(const std::string& url, int n) {
    auto client = std::make_shared<http::Client>(std::move(*http::Client::make(io.executor())));
    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    auto gate = std::make_shared<core::CancellationToken>();
    auto one = [&, client, gate]() -> Task<void> {
      http::ClientRequest req;
      req.method = bhttp::verb::post;
      req.url = url;
      req.body = R"({"model":"gpt-4o-mini","stream":true,"messages":[]})";
      auto resp = co_await client->send(std::move(req));
      if (resp) (void)co_await resp->next_chunk();
      ready.fetch_add(1);
      co_await gate->cancelled();
      if (resp) {
        for (;;) {
          auto more = co_await resp->next_chunk();
          if (!more || !*more) break;
        }
      }
      finished.fetch_add(1);
    };
    const std::size_t before = rss_bytes();
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(asio::make_strand(io.context()), one(), asio::detached);
    }
    while (ready.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t after = rss_bytes();
    // Let them all finish: release the mock's held streams, then the readers.
    release.cancel();
    gate->cancel();
    while (finished.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = core::CancellationToken();
    return after > before ? after - before : 0;
  }

  void memory(int n) {
    (void)hold_open(mock_base + "/held/v1/chat/completions", 50);  // warm allocator pools
    (void)hold_open(proxy_base + "/held/v1/chat/completions", 50);
    const std::size_t d = hold_open(mock_base + "/held/v1/chat/completions", n);
    const std::size_t p = hold_open(proxy_base + "/held/v1/chat/completions", n);
    std::printf("memory, %d streams open at once (agent, proxy and mock in one process):\n", n);
    std::printf("  direct   %8.1f KiB per stream\n  proxied  %8.1f KiB per stream\n",
                d / 1024.0 / n, p / 1024.0 / n);
    std::printf("  the proxy's share %8.1f KiB per stream (%.1f MiB for %d)\n",
                (static_cast<double>(p) - static_cast<double>(d)) / 1024.0 / n,
                (static_cast<double>(p) - static_cast<double>(d)) / 1048576.0, n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  try {
    Bench b;
    b.ttfc(rounds);
    b.memory(streams);
    std::printf("audit rows written: %llu\n", static_cast<unsigned long long>(b.rows.load()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
