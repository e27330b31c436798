// What the proxy adds before forwarding: the intake (body shape, agent and tag headers, kill
// switch) and the spend gate (routing, estimate and price, rate limit, team, policy evaluation
// through the actor, cost-outlier check), for one request at a time on one thread.
//
//   cmake --preset bench && cmake --build build/bench --target qb_proxy_gate_bench
//   build/bench/bench/proxy/qb_proxy_gate_bench
//
// BM_IntakeAndGate/openai: a Chat Completions request of ~600 bytes; the estimate is our
//   tokenizer's. The target is < 10 us per request.
// BM_IntakeAndGate/anthropic: a Messages request whose estimate calls a loopback count peer
//   that answers at once; BM_CountCall is that call alone, in the same run, so the difference
//   of the two is intake plus gate (reported as the counter `gate_us`).
// BM_IntakeAndGate/anthropic_without_count: the same request with the count call left out (the
//   byte-count fallback): intake plus gate alone.
// BM_Intake: the intake alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "policy/actor.hpp"
#include "proxy/anthropic_count.hpp"
#include "proxy/gate.hpp"
#include "proxy/intake.hpp"
#include "store/migrations.hpp"
#include "store/pool.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace asio = boost::asio;
using namespace quillbeck;
using Clock = std::chrono::steady_clock;

const std::string kOpenAiBody =
    R"({"model":"gpt-4o","stream":false,"temperature":0.2,"messages":[)"
    R"({"role":"system","content":"You are a careful assistant that answers briefly."},)"
    R"({"role":"user","content":"Summarise the following paragraph in one sentence: The )"
    R"(quarterly report shows revenue up eight percent, driven by the new subscription tier, )"
    R"(while costs rose three percent on cloud spend. Headcount was flat and churn fell to a )"
    R"(record low of one point two percent."},)"
    R"({"role":"assistant","content":"Revenue grew 8% on subscriptions while costs rose 3%."},)"
    R"({"role":"user","content":[{"type":"text","text":"And churn?"}]}]})";
const std::string kAnthropicBody =
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":"Be brief.","messages":[)"
    R"({"role":"user","content":"Summarise the quarterly report: revenue up eight percent, )"
    R"(costs up three percent, churn at a record low."}]})";

// Everything the gate talks to, on one io_context run by the benchmark's own thread.
struct World {
  asio::io_context io{1};
  std::filesystem::path dir;
  std::optional<store::Pool> pool;
  std::shared_ptr<proxy::ProxyState> state = std::make_shared<proxy::ProxyState>();
  std::optional<http::Server> count_peer;
  core::CancellationToken stop;

  World() {
    dir = std::filesystem::temp_directory_path() / ("qb-gate-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pool.emplace(store::open_pool(dir / "quillbeck.db").value());
    (void)store::migrations::run_migrations(*pool).value();

    std::vector<policy::Cap> caps;
    for (int i = 0; i < 4; ++i) {
      caps.push_back(policy::Cap{.id = *core::CapId::parse("cap" + std::to_string(i)),
                                 .scope = {},
                                 .period_secs = 1,
                                 .limit_cents = 1'000'000'000,
                                 .action = core::Action::kBlock});
    }
    state->policy =
        policy::PolicyEngine::spawn(io.get_executor(), policy::PolicyState{std::move(caps)}, stop);
    core::ScopePredicate per_agent{.agent_id = "*"};
    state->rate_limiter = std::make_shared<policy::RateLimiter>(std::vector<policy::RateLimit>{
        {"per-agent", per_agent, 1, 1'000'000'000, 1'000'000'000'000}});
    state->team_resolver = std::make_shared<audit::AgentTeamResolver>(*pool);
    state->anomaly = std::make_shared<anomaly::AnomalyDetector>(anomaly::AnomalyCfg{});
    state->db = *pool;
    state->pricing.emplace(config::PricingTable::defaults());
    state->forward.audit = [](core::AuditEvent&&) { return true; };

    // The count peer: answers every request at once.
    count_peer.emplace(io.get_executor(), [](http::Request&) -> http::Task<http::Response> {
      co_return http::Response::json(http::bhttp::status::ok, R"({"input_tokens":40})");
    });
    auto acc = http::bind_tcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc->local_endpoint().port();
    asio::co_spawn(io, count_peer->serve(std::move(*acc)), asio::detached);
    state->count_cfg.client = proxy::CountConfig::default_client(io.get_executor());
    state->count_cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
    state->count_cfg.timeout = std::chrono::seconds(1);
  }
  ~World() {
    count_peer->stop();
    stop.cancel();
    io.run_for(std::chrono::milliseconds(200));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs `body` as a coroutine on this thread until it ends.
  void run(http::Task<void> body) {
    asio::co_spawn(io, std::move(body), asio::detached);
    io.restart();
    while (io.run_one() > 0) {
      if (done) break;
    }
    done = false;
  }
  bool done = false;
};

http::bhttp::fields agent_headers() {
  http::bhttp::fields h;
  h.insert("authorization", "Bearer sk-0123456789abcdef");
  h.insert("content-type", "application/json");
  h.insert("quillbeck-agent", "bench-agent");
  h.insert("quillbeck-tag-team", "research");
  h.insert("quillbeck-tag-env", "prod");
  return h;
}

http::Task<void> gate_loop(World& w, benchmark::State& st, std::string_view provider,
                           std::string_view path, const std::string& body) {
  const auto headers = agent_headers();
  for (auto _ : st) {
    auto in = proxy::run_intake(*w.state, provider, path, headers, body, Clock::now());
    auto r = co_await proxy::run_gate(*w.state, *in, headers, body);
    benchmark::DoNotOptimize(r);
    if (!std::holds_alternative<proxy::GatePass>(r)) st.SkipWithError("the gate refused");
  }
  w.done = true;
}

void BM_IntakeAndGate_OpenAi(benchmark::State& st) {
  World w;
  w.run(gate_loop(w, st, "openai", "/v1/chat/completions", kOpenAiBody));
}
BENCHMARK(BM_IntakeAndGate_OpenAi)->Name("BM_IntakeAndGate/openai")->UseRealTime();

void BM_IntakeAndGate_Anthropic(benchmark::State& st) {
  World w;
  w.run(gate_loop(w, st, "anthropic", "/v1/messages", kAnthropicBody));
}
BENCHMARK(BM_IntakeAndGate_Anthropic)->Name("BM_IntakeAndGate/anthropic")->UseRealTime();

// The same with the count call left out (the estimate falls back to the byte count): what the
// proxy itself adds on the Anthropic route.
void BM_IntakeAndGate_AnthropicNoCount(benchmark::State& st) {
  World w;
  w.state->count_cfg.client.reset();
  w.run(gate_loop(w, st, "anthropic", "/v1/messages", kAnthropicBody));
}
BENCHMARK(BM_IntakeAndGate_AnthropicNoCount)
    ->Name("BM_IntakeAndGate/anthropic_without_count")
    ->UseRealTime();

http::Task<void> count_loop(World& w, benchmark::State& st) {
  for (auto _ : st) {
    auto n = co_await proxy::count_input_tokens(w.state->count_cfg, kAnthropicBody);
    if (!n) st.SkipWithError("no count");
  }
  w.done = true;
}

void BM_CountCall(benchmark::State& st) {
  World w;
  w.run(count_loop(w, st));
}
BENCHMARK(BM_CountCall)->UseRealTime();

void BM_Intake(benchmark::State& st) {
  World w;
  const auto headers = agent_headers();
  for (auto _ : st) {
    auto in = proxy::run_intake(*w.state, "openai", "/v1/chat/completions", headers, kOpenAiBody,
                                Clock::now());
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_Intake);

}  // namespace

BENCHMARK_MAIN();
