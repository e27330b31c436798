#pragma once
// A console reporter that hands every finished run to `on_run`, so that a benchmark can keep the
// results its targets are about and print them beside the targets at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace quillbeck::bench {

class RunReporter : public benchmark::ConsoleReporter {
 public:
  RunReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) on_run(r);
  }

 protected:
  virtual void on_run(const Run& r) = 0;
  // Prints one "TARGET …: MET/MISSED" line per target from what on_run kept.
  virtual void print_targets() const = 0;
  // The run's counter `key`, or -1 when it has none.
  static double counter(const Run& r, const char* key) {
    auto it = r.counters.find(key);
    return it == r.counters.end() ? -1.0 : it->second.value;
  }

  friend int run_with_targets(int argc, char** argv, RunReporter& reporter);
};

// A benchmark program's whole main: runs the benchmarks the command line selects through
// `reporter`, then prints its targets.
inline int run_with_targets(int argc, char** argv, RunReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  reporter.print_targets();
  return 0;
}

}  // namespace quillbeck::bench
