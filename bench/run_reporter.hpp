#pragma once
// A console reporter that hands every finished run to `on_run`, so that a benchmark can keep the
// results its targets are about and print them beside the targets at the end.
#include <benchmark/benchmark.h>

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
  // The run's counter `key`, or -1 when it has none.
  static double counter(const Run& r, const char* key) {
    auto it = r.counters.find(key);
    return it == r.counters.end() ? -1.0 : it->second.value;
  }
};

}  // namespace quillbeck::bench
