// Many requests at once through the daemon, over both wires and half of them streamed, with
// SIGTERM sent while they run: the daemon exits 0 and leaves exactly one audit row for every
// request it answered (a request refused because its listener had closed gets no answer and
// no row).
//
// Size: a burst of 1,000 requests, all at once, beside a trickle of requests on connections of
// their own (about 10 s on two cores). A manual run may raise it:
//   QB_LOAD_REQUESTS=10000 build/dev/tests/qb_e2e_test --gtest_filter='LoadShutdown.*'
#include <gtest/gtest.h>

#include <string>

#include "e2e/load_support.hpp"

namespace quillbeck::e2e {
namespace {

// The value of `"key":<number>` in a one-line JSON summary; -1 when absent.
long summary_field(const std::string& summary, const std::string& key) {
  const auto at = summary.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtol(summary.c_str() + at + key.size() + 3, nullptr, 10);
}

TEST(LoadShutdown, SigtermDuringManyRequestsLeavesARowForEveryAnswer) {
  const long requests = env_size("QB_LOAD_REQUESTS", 1000);
  // Client, daemon and provider each hold a descriptor or two per request in flight.
  const unsigned long own = raise_own_nofile();
  if (own < static_cast<unsigned long>(requests) * 3 + 256) {
    GTEST_SKIP() << "open-file limit " << own << " is too low for " << requests << " requests";
  }
  TempDir scratch;
  LoadProvider provider(scratch.path(), 10, 100);  // streams take about a second
  const std::string upstream = provider.base();
  ASSERT_FALSE(upstream.empty());
  LoadDaemonOptions options;
  options.upstream = upstream;
  options.nofile = static_cast<unsigned long>(requests) * 4 + 1024;
  LoadDaemon d(options);
  d.start();
  ASSERT_TRUE(d.ready()) << d.proc().out() << d.proc().err();

  // A steady trickle on connections of their own runs beside the burst, so that the signal also
  // finds requests arriving: those after it are refused and stop the trickle.
  Background trickle(load_script("proxy_load.mjs", d.proxy_base() + " 1000000 4 late fresh"),
                     scratch.path() / "trickle.out");
  Background client(load_script("proxy_load.mjs", d.proxy_base() + " " + std::to_string(requests) +
                                                      " " + std::to_string(requests)),
                    scratch.path() / "client.out");
  // The signal comes once a third of the requests have reached the provider: by then some are
  // answered, many are under way and the rest may still be waiting to be accepted.
  ASSERT_TRUE(eventually([&] { return provider.seen() >= requests / 3; }))
      << provider.seen() << d.proc().err();
  EXPECT_EQ(d.stop(), 0) << d.proc().err().substr(0, 4000);

  ASSERT_TRUE(client.wait(120)) << client.out();
  ASSERT_TRUE(trickle.wait(120)) << trickle.out();
  const std::string summary = client.out();
  const std::string late = trickle.out();
  const long answered = summary_field(summary, "answered");
  const long unanswered = summary_field(summary, "unanswered");
  const long whole = summary_field(summary, "whole");
  const long late_answered = summary_field(late, "answered");
  const long late_unanswered = summary_field(late, "unanswered");
  ASSERT_GE(answered, 0) << summary;
  ASSERT_GE(late_answered, 0) << late;
  EXPECT_EQ(answered + unanswered, requests) << summary;
  EXPECT_GE(answered, requests / 3) << summary;
  EXPECT_EQ(late_answered + late_unanswered, summary_field(late, "issued")) << late;
  EXPECT_GE(late_unanswered, 1) << late;
  // Every request under way when the signal came ran to its end.
  EXPECT_EQ(whole, answered) << summary;
  EXPECT_EQ(summary_field(late, "whole"), late_answered) << late;

  // A whole row (the usage came with the answer) for every answered request, and no row without
  // a request. A request whose client was cut off while the daemon stopped (seen about once in a
  // thousand on the sanitizer builds: the client read a reset, the daemon saw it leave mid-stream)
  // was still paid for: it has its row, recorded as cancelled by the client.
  const std::string rows = d.sql("SELECT COUNT(*) FROM spend_events");
  const long row_count = std::strtol(rows.c_str(), nullptr, 10);
  const long whole_rows = std::strtol(
      d.sql("SELECT COUNT(*) FROM spend_events WHERE outcome = 'success' AND output_tokens = 10 "
            "AND upstream_status = 200")
          .c_str(),
      nullptr, 10);
  const std::string by_kind = d.sql(
      "SELECT provider, outcome, output_tokens, upstream_status, COUNT(*) FROM spend_events "
      "GROUP BY 1, 2, 3, 4");
  EXPECT_GE(whole_rows, answered + late_answered) << summary << late << by_kind;
  EXPECT_LE(row_count, answered + late_answered + unanswered + late_unanswered) << summary << late;
  EXPECT_EQ(d.sql("SELECT COUNT(*) FROM spend_events WHERE NOT (outcome = 'client_cancelled' OR "
                  "(outcome = 'success' AND output_tokens = 10 AND upstream_status = 200))"),
            "0\n")
      << by_kind;
  std::printf(
      "[ figures ] burst of %ld: answered %ld (whole %ld), unanswered %ld; trickle: "
      "answered %ld, unanswered %ld; rows %s",
      requests, answered, whole, unanswered, late_answered, late_unanswered, rows.c_str());
}

}  // namespace
}  // namespace quillbeck::e2e
