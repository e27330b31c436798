// Policy engine throughput and cost growth.
//
//   cmake --preset bench && cmake --build build/bench --target qb_policy_bench
//   taskset -c 2,3 build/bench/bench/policy/qb_policy_bench
//
// BM_Engine/caps/matching/rules: evaluations per second through the actor's handle from 32
// coroutines on an io_context run by 2 threads, against `caps` caps of which `matching` select
// the requests; with rules > 0 each request first passes a rate-limit check against that many
// matching rules. Windows are 1 s long, which bounds the memory of a run; a warm-up of more than
// a window fills them first, so the timed runs measure the steady state, where every evaluation
// prunes what it books a second later.
// BM_EngineRoundTrip: one caller, one evaluation at a time: p50 and p99 of the round trip.
// BM_EvaluateCaps/<n>: the evaluation alone (no actor) with n matching caps, each evaluation at
// its own instant (the cost of a lone request): how cost grows with the caps.
// BM_RateLimitCheck/<n>: one rate-limit check against n matching rules, from one thread.
// BM_RollingMonth: one 30-day rolling cap whose window holds 1M entries: time per evaluation and
// the memory one entry takes.
// BM_MonthOfBookings: 10M evaluations against one 30-day rolling cap, one every 20 ms of a
// simulated clock (50/s for 2.3 days): the heap the cap's window holds at the end, the entries in
// it, and the time per evaluation.
// BM_RateLimitMonth: the same for 10M admitted checks against one rate-limit rule with a 30-day
// window: the heap the rule's bucket holds at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/run_reporter.hpp"
#include "core/saturating.hpp"
#include "policy/actor.hpp"
#include "policy/ratelimit.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace asio = boost::asio;
using namespace quillbeck;
using namespace quillbeck::policy;
using Clock = std::chrono::steady_clock;

// n caps of which `matching` select the benchmark's requests; the others are scoped to agents
// that never call.
std::vector<Cap> caps(int n, std::uint64_t period_secs, int matching = -1) {
  if (matching < 0) matching = n;
  std::vector<Cap> out;
  for (int i = 0; i < n; ++i) {
    core::ScopePredicate scope{.provider = "openai", .model_glob = "gpt*"};
    if (i >= matching) scope.agent_id = "idle-" + std::to_string(i);
    out.push_back(Cap{.id = *core::CapId::parse("cap" + std::to_string(i)),
                      .scope = std::move(scope),
                      .period_secs = period_secs,
                      .limit_cents = core::kI64Max / 2,
                      .action = core::Action::kBlock});
  }
  return out;
}

std::vector<RateLimit> rules(int n) {
  std::vector<RateLimit> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(RateLimit{.id = "rl" + std::to_string(i),
                            .scope = core::ScopePredicate{.agent_id = "*"},
                            .window_secs = 1,
                            .max_requests = std::uint64_t(1) << 40,
                            .max_tokens = std::uint64_t(1) << 60});
  }
  return out;
}

SpendRequest request(int caller) {
  return SpendRequest{.agent_id = *core::AgentId::parse("agent-" + std::to_string(caller % 8)),
                      .provider = "openai",
                      .model = "gpt-4o-mini",
                      .tags = {{"task", "summarise"}},
                      .estimated_cents = 3};
}

struct Runtime {
  asio::io_context ioc;
  std::vector<std::thread> threads;
  void start(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
    ioc.restart();
  }
};

// Runs `step` for a little longer than the 1 s windows, so that the timed part finds them full and
// each booking is pruned a window later: the steady state, not the growth of fresh windows.
template <class F>
void warm_up(F&& step) {
  const auto until = Clock::now() + std::chrono::milliseconds(1200);
  while (Clock::now() < until) step();
}

void BM_Engine(benchmark::State& state) {
  const int n_caps = static_cast<int>(state.range(0));
  const int n_matching = static_cast<int>(state.range(1));
  const int n_rules = static_cast<int>(state.range(2));
  constexpr int kCallers = 32;
  constexpr int kPerCaller = 2000;
  Runtime rt;
  // 1-second windows keep the memory of the run bounded; each evaluation still prunes.
  std::optional<PolicyEngine> engine =
      PolicyEngine::spawn(rt.ioc.get_executor(), PolicyState{caps(n_caps, 1, n_matching), false});
  RateLimiter limiter(rules(n_rules));
  auto caller = [&](int id) -> asio::awaitable<void> {
    SpendRequest req = request(id);
    const core::ScopeAxes axes = req.axes();
    for (int i = 0; i < kPerCaller; ++i) {
      if (n_rules > 0 && limiter.check(axes, 1000, 300, Clock::now())) std::abort();
      auto d = co_await engine->evaluate(req);
      if (!d || !d->is_allow()) std::abort();
    }
  };
  auto round = [&] {
    std::vector<std::future<void>> done;
    for (int c = 0; c < kCallers; ++c) {
      done.push_back(asio::co_spawn(rt.ioc, caller(c), asio::use_future));
    }
    rt.start(2);
    for (auto& d : done) d.get();
    // The actor stays parked on its mailbox, so run() returns only once stopped.
    rt.ioc.stop();
    rt.join();
  };
  warm_up(round);
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kCallers * kPerCaller);
  engine.reset();
  rt.ioc.run();  // lets the actor end
}
BENCHMARK(BM_Engine)
    ->ArgNames({"caps", "matching", "rules"})
    ->Args({10, 10, 0})
    ->Args({100, 10, 10})
    ->Args({100, 100, 10})
    ->Args({1, 1, 0})
    ->Args({100, 100, 0})
    ->Args({1000, 1000, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EngineRoundTrip(benchmark::State& state) {
  Runtime rt;
  auto guard = asio::make_work_guard(rt.ioc);
  rt.start(2);
  std::optional<PolicyEngine> engine =
      PolicyEngine::spawn(rt.ioc.get_executor(), PolicyState{caps(10, 1), false});
  std::vector<std::int64_t> ns;
  auto caller = [&](int n) -> asio::awaitable<void> {
    const SpendRequest req = request(0);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto d = co_await engine->evaluate(req);
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      if (!d) std::abort();
    }
  };
  for (auto _ : state) asio::co_spawn(rt.ioc, caller(10'000), asio::use_future).get();
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(ns.size()));
  engine.reset();
  guard.reset();
  rt.join();
}
BENCHMARK(BM_EngineRoundTrip)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EvaluateCaps(benchmark::State& state) {
  // Kept across the library's repeated calls, so that the warm-up is paid once per size.
  struct Setup {
    std::vector<Cap> list;
    Counters counters;
    std::vector<SpendWindowCounter*> cache;
    core::ScopeAxes axes = request(0).axes();
    core::PolicyDecision step() {
      return evaluate_axes(axes, std::nullopt, 3, list, counters, EvalClock::now(), &cache);
    }
  };
  static std::map<std::int64_t, std::unique_ptr<Setup>> setups;
  auto& setup = setups[state.range(0)];
  if (!setup) {
    setup = std::make_unique<Setup>();
    setup->list = caps(static_cast<int>(state.range(0)), 1);
    setup->cache.assign(setup->list.size(), nullptr);
    warm_up([&] { benchmark::DoNotOptimize(setup->step()); });
  }
  for (auto _ : state) {
    auto d = setup->step();
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateCaps)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// One rate-limit check against n matching rules, from one thread, 8 agents taking turns: the part
// of BM_Engine's rules that runs under the limiter's lock.
void BM_RateLimitCheck(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<RateLimiter>> limiters;  // warmed up once each
  std::vector<core::ScopeAxes> agents;
  for (int a = 0; a < 8; ++a) agents.push_back(request(a).axes());
  std::size_t i = 0;
  auto step = [&](RateLimiter& l) {
    return l.check(agents[i++ % agents.size()], 1000, 300, Clock::now());
  };
  auto& limiter = limiters[state.range(0)];
  if (!limiter) {
    limiter = std::make_unique<RateLimiter>(rules(static_cast<int>(state.range(0))));
    warm_up([&] { benchmark::DoNotOptimize(step(*limiter)); });
  }
  for (auto _ : state) {
    auto r = step(*limiter);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimitCheck)->Arg(10);

void BM_RollingMonth(benchmark::State& state) {
  constexpr std::uint64_t kMonth = 30 * 86400;
  constexpr int kEntries = 1'000'000;
  const auto list = caps(1, kMonth);
  Counters counters;
  std::vector<SpendWindowCounter*> cache(1, nullptr);
  // 1M bookings spread over the last 29 days, so none leaves the window during the run.
  const auto now = Clock::now();
  const auto start = now - std::chrono::hours(24 * 29);
  const auto step = (now - start) / kEntries;
  const std::size_t heap_before = mallinfo2().uordblks;
  SpendWindowCounter& window = counters[list[0].id];
  for (int i = 0; i < kEntries; ++i) window.push(3, start + step * i);
  const std::size_t heap_after = mallinfo2().uordblks;
  const SpendRequest req = request(0);
  const core::ScopeAxes axes = req.axes();
  for (auto _ : state) {
    auto d = evaluate_axes(axes, std::nullopt, 3, list, counters, EvalClock::now(), &cache);
    benchmark::DoNotOptimize(d);
  }
  state.counters["bytes_per_entry"] =
      static_cast<double>(heap_after - heap_before) / static_cast<double>(kEntries);
  state.counters["entries"] = static_cast<double>(window.size());
  state.SetItemsProcessed(state.iterations());
}
// A fixed count keeps the window near 1M entries: each evaluation books one more.
BENCHMARK(BM_RollingMonth)->Iterations(100'000);

constexpr int kMonthBookings = 10'000'000;
constexpr auto kMonthStep = std::chrono::milliseconds(20);  // 50 per second

void BM_MonthOfBookings(benchmark::State& state) {
  const auto list = caps(1, 30 * 86400);
  const core::ScopeAxes axes = request(0).axes();
  for (auto _ : state) {
    Counters counters;
    std::vector<SpendWindowCounter*> cache(1, nullptr);
    EvalClock clock = EvalClock::now();
    malloc_trim(0);
    const std::size_t heap_before = mallinfo2().uordblks;
    const auto t0 = Clock::now();
    for (int i = 0; i < kMonthBookings; ++i) {
      auto d = evaluate_axes(axes, std::nullopt, 3, list, counters, clock, &cache);
      benchmark::DoNotOptimize(d);
      clock.mono += kMonthStep;
    }
    const auto elapsed = Clock::now() - t0;
    const std::size_t heap_after = mallinfo2().uordblks;
    state.counters["heap_mib"] =
        static_cast<double>(heap_after - heap_before) / static_cast<double>(1 << 20);
    state.counters["entries"] = static_cast<double>(counters.begin()->second.size());
    state.counters["ns_per_eval"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        kMonthBookings;
  }
}
BENCHMARK(BM_MonthOfBookings)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RateLimitMonth(benchmark::State& state) {
  const core::ScopeAxes axes = request(0).axes();
  for (auto _ : state) {
    auto limiter = std::make_unique<RateLimiter>(std::vector<RateLimit>{
        RateLimit{.id = "month", .window_secs = 30 * 86400, .max_tokens = std::uint64_t(1) << 60}});
    MonoTime now = Clock::now();
    malloc_trim(0);
    const std::size_t heap_before = mallinfo2().uordblks;
    const auto t0 = Clock::now();
    for (int i = 0; i < kMonthBookings; ++i) {
      if (limiter->check(axes, 1000, 300, now)) std::abort();
      now += kMonthStep;
    }
    const auto elapsed = Clock::now() - t0;
    const std::size_t heap_after = mallinfo2().uordblks;
    state.counters["heap_mib"] =
        static_cast<double>(heap_after - heap_before) / static_cast<double>(1 << 20);
    state.counters["ns_per_check"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        kMonthBookings;
  }
}
BENCHMARK(BM_RateLimitMonth)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the results the targets are about, to print them as one table at the end, each beside its
// target where the issue sets one.
class TargetReporter : public bench::RunReporter {
 public:
  void on_run(const Run& r) override {
    const std::string name = r.benchmark_name();
    if (name.rfind("BM_Engine/", 0) == 0) {
      engine_.emplace_back(name, counter(r, "items_per_second"));
    } else if (name.rfind("BM_EngineRoundTrip", 0) == 0) {
      p50_us_ = counter(r, "p50_us");
      p99_us_ = counter(r, "p99_us");
    } else if (name.rfind("BM_EvaluateCaps/", 0) == 0) {
      alone_.emplace_back(name.substr(name.find('/') + 1), r.GetAdjustedRealTime());
    } else if (name.rfind("BM_RateLimitCheck/", 0) == 0) {
      check_ns_ = r.GetAdjustedRealTime();
    } else if (name.rfind("BM_MonthOfBookings", 0) == 0) {
      month_heap_mib_ = counter(r, "heap_mib");
      month_window_entries_ = counter(r, "entries");
      month_eval_ns_ = counter(r, "ns_per_eval");
    } else if (name.rfind("BM_RateLimitMonth", 0) == 0) {
      rl_month_heap_mib_ = counter(r, "heap_mib");
      rl_month_check_ns_ = counter(r, "ns_per_check");
    } else if (name.rfind("BM_RollingMonth", 0) == 0) {
      month_ns_ = r.GetAdjustedRealTime();
      month_bytes_ = counter(r, "bytes_per_entry");
      month_entries_ = counter(r, "entries");
    }
  }
  void print_targets() const override {
    for (const auto& [name, rate] : engine_) {
      const double target = target_for(name);
      if (target > 0) {
        std::printf("TARGET policy %s: %.0f evaluations/s; target >= %.0f/s: %s\n", name.c_str(),
                    rate, target, rate >= target ? "MET" : "MISSED");
      } else {
        std::printf("policy %s: %.0f evaluations/s (cost growth, no target)\n", name.c_str(), rate);
      }
    }
    if (p50_us_ >= 0) {
      std::printf("policy round trip, one caller: p50 %.2f us, p99 %.2f us (no target)\n", p50_us_,
                  p99_us_);
    }
    for (const auto& [caps, ns] : alone_) {
      std::printf("policy evaluation alone, %s matching caps: %.0f ns (no target)\n", caps.c_str(),
                  ns);
    }
    if (check_ns_ >= 0) {
      std::printf("policy rate-limit check, 10 matching rules, one thread: %.0f ns (no target)\n",
                  check_ns_);
    }
    if (month_ns_ >= 0) {
      std::printf(
          "policy 30-day rolling cap, %.2fM entries: %.0f ns per evaluation, %.1f bytes per entry "
          "(no target)\n",
          month_entries_ / 1e6, month_ns_, month_bytes_);
    }
    if (month_heap_mib_ >= 0) {
      std::printf(
          "TARGET policy 30-day rolling cap after 10M bookings at 50/s: %.3f MiB held (%.0f "
          "entries), %.0f ns per evaluation; target <= 1 MiB: %s\n",
          month_heap_mib_, month_window_entries_, month_eval_ns_,
          month_heap_mib_ <= 1.0 ? "MET" : "MISSED");
    }
    if (rl_month_heap_mib_ >= 0) {
      std::printf(
          "policy 30-day rate-limit rule after 10M checks at 50/s: %.3f MiB held, %.0f ns per "
          "check (no target)\n",
          rl_month_heap_mib_, rl_month_check_ns_);
    }
  }

 private:
  // 10 caps: 300,000/s; 100 caps with a rate-limit check against 10 rules: 100,000/s; the runs
  // without rules over 1 to 1000 caps show how cost grows.
  static double target_for(const std::string& name) {
    if (name.find("caps:10/matching:10/rules:0/") != std::string::npos) return 300'000;
    if (name.find("caps:100/") != std::string::npos && name.find("/rules:10/") != std::string::npos)
      return 100'000;
    return 0;
  }
  std::vector<std::pair<std::string, double>> engine_;
  std::vector<std::pair<std::string, double>> alone_;  // (caps, ns per evaluation)
  double p50_us_ = -1, p99_us_ = -1;
  double check_ns_ = -1;
  double month_ns_ = -1, month_bytes_ = -1, month_entries_ = -1;
  double month_heap_mib_ = -1, month_window_entries_ = -1, month_eval_ns_ = -1;
  double rl_month_heap_mib_ = -1, rl_month_check_ns_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  TargetReporter reporter;
  return quillbeck::bench::run_with_targets(argc, argv, reporter);
}
