// The gateway on the request path: routing (rules, breakers, round robin, targets) plus the
// response-cache lookup, with 10 pools and 100 rules; and the cache's memory for 1,000 answers of
// 4 KiB.
//
//   cmake --preset bench && cmake --build --preset bench --target qb_gateway_bench
//   ./build/bench/bench/gateway/qb_gateway_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/run_reporter.hpp"
#include "gateway/state.hpp"

namespace quillbeck::gateway {
namespace {

// 10 pools of 3 members; 100 rules, of which the request meets the last one (every earlier rule
// is looked at and refused: wrong wire, model glob, agent glob or tag).
GatewayConfig ten_pools(bool cache) {
  GatewayConfig c;
  for (int p = 0; p < 10; ++p) {
    Pool pool{"pool-" + std::to_string(p), p % 2 ? "openai" : "anthropic", cache, {}, {}};
    for (int m = 0; m < 3; ++m) {
      pool.member.push_back(
          {"https://upstream-" + std::to_string(p) + "-" + std::to_string(m) + ".example.com",
           static_cast<std::uint32_t>(m + 1),
           {{"x-api-key", "member-secret"}}});
    }
    c.pool.push_back(pool);
  }
  for (int r = 0; r < 99; ++r) {
    Rule rule;
    rule.pool = "pool-" + std::to_string(r % 10);
    switch (r % 3) {
      case 0:
        rule.match.model = "claude-" + std::to_string(r) + "-*";
        break;
      case 1:
        rule.match.agent = "team-" + std::to_string(r) + "-*";
        break;
      default:
        rule.match.tag = {{"env", "stage-" + std::to_string(r)}};
    }
    c.rule.push_back(rule);
  }
  c.rule.push_back({{"gpt-4o*", std::nullopt, {}}, "pool-1"});
  return c;
}

std::string body_of(std::size_t n) {
  std::string b = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")";
  b.append(n > b.size() + 4 ? n - b.size() - 4 : 0, 'x');
  return b + "\"}]}";
}

RouteRequest request(const TagMap& tags) {
  RouteRequest r;
  r.provider = "openai";
  r.model = "gpt-4o-mini";
  r.tags = &tags;
  r.path = "/v1/chat/completions";
  r.agent = "bench-agent";
  r.authorization = "Bearer sk-bench-0123456789abcdef0123456789abcdef";
  return r;
}

// Routing of a request whose pool does not cache: rules, breakers, round robin, targets.
void BM_RouteNoCache(benchmark::State& st) {
  boost::asio::io_context io;
  auto gw = GatewayState::from_config(ten_pools(false), io.get_executor());
  const TagMap tags{{"env", "prod"}};
  const auto req = request(tags);
  const std::string body = body_of(1024);
  for (auto _ : st) benchmark::DoNotOptimize(gw->route(req, body));
}
BENCHMARK(BM_RouteNoCache);

// Routing plus a cache lookup that hits (the copy of the stored answer included).
void BM_RouteCacheHit(benchmark::State& st) {
  boost::asio::io_context io;
  auto gw = GatewayState::from_config(ten_pools(true), io.get_executor());
  const TagMap tags{{"env", "prod"}};
  const auto req = request(tags);
  const std::string body = body_of(static_cast<std::size_t>(st.range(0)));
  gw->maybe_store(req, body, {{{"content-type", "application/json"}}, std::string(512, 'a'), 200});
  for (auto _ : st) benchmark::DoNotOptimize(gw->route(req, body));
}
BENCHMARK(BM_RouteCacheHit)->Arg(256)->Arg(1024)->Arg(4096);

// Routing plus a cache lookup that misses, then the member choice.
void BM_RouteCacheMiss(benchmark::State& st) {
  boost::asio::io_context io;
  auto gw = GatewayState::from_config(ten_pools(true), io.get_executor());
  const TagMap tags{{"env", "prod"}};
  const auto req = request(tags);
  const std::string body = body_of(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(gw->route(req, body));
}
BENCHMARK(BM_RouteCacheMiss)->Arg(256)->Arg(1024)->Arg(4096);

// The digest of the credentials alone (part of every cached lookup).
void BM_CredentialsDigest(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        credentials_digest("Bearer sk-bench-0123456789abcdef0123456789abcdef", ""));
  }
}
BENCHMARK(BM_CredentialsDigest);

// Heap held by 1,000 stored answers of 4 KiB (requests of 1 KiB), reported as counters.
void BM_CacheMemory1000x4KiB(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    const std::size_t before = mallinfo2().uordblks;
    st.ResumeTiming();
    {
      ResponseCache cache(CacheCfg{1000, 300});
      for (int i = 0; i < 1500; ++i) {  // more than the bound: the oldest leave
        cache.store(CacheKey{"openai", "/v1/chat/completions", "gpt-4o-mini",
                             body_of(1024) + std::to_string(i), credentials_digest("k", "")},
                    CachedResponse{{{"content-type", "application/json"}, {"x-request-id", "r"}},
                                   std::string(4096, 'a'),
                                   200});
      }
      st.PauseTiming();
      const std::size_t after = mallinfo2().uordblks;
      st.counters["entries"] = static_cast<double>(cache.entry_count());
      st.counters["heap_KiB"] = static_cast<double>(after - before) / 1024.0;
      st.counters["per_entry_B"] = static_cast<double>(after - before) / 1000.0;
      st.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CacheMemory1000x4KiB)->Iterations(3)->Unit(benchmark::kMillisecond);

// Keeps the slowest request-path result (the BM_Route* runs) to print it beside its target.
class TargetReporter : public bench::RunReporter {
 public:
  void on_run(const Run& r) override {
    const std::string name = r.benchmark_name();
    if (name.rfind("BM_Route", 0) != 0 || r.iterations == 0) return;
    const double ns = r.GetAdjustedRealTime();  // the runs' unit is nanoseconds
    if (ns > slowest_ns_) {
      slowest_ns_ = ns;
      slowest_ = name;
    }
  }
  void print_targets() const override {
    if (slowest_.empty()) return;
    constexpr double kTargetNs = 1000;
    std::printf(
        "TARGET gateway routing plus cache lookup (10 pools, 100 rules; slowest of the BM_Route "
        "runs: %s): %.0f ns; target < %.0f ns: %s\n",
        slowest_.c_str(), slowest_ns_, kTargetNs, slowest_ns_ < kTargetNs ? "MET" : "MISSED");
  }

 private:
  double slowest_ns_ = 0;
  std::string slowest_;
};

}  // namespace
}  // namespace quillbeck::gateway

int main(int argc, char** argv) {
  quillbeck::gateway::TargetReporter reporter;
  return quillbeck::bench::run_with_targets(argc, argv, reporter);
}
