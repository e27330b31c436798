/*
 * Checks the metrics listener from the outside: over plain HTTP, with promtool and with a real
 * Prometheus server. The tests that read metrics share sample_registry(), whose values are the
 * source of the numbers expected later, and the HTTP ones reach it through a Listener on a
 * loopback port. The tests keep the registry pointer, so they can compare replies with a direct
 * rendering. The two that need external tools are skipped when those are not installed.
 */
#include "telemetry/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "telemetry/test_support.hpp"

namespace quillbeck::telemetry::metrics_endpoint {
namespace {

using http::bhttp::verb;
using testing::eventually;
using testing::fetch;

// A registry with counters and summaries, label values with every character that needs escaping.
std::shared_ptr<metrics::MetricsRegistry> sample_registry() {
  auto reg = std::make_shared<metrics::MetricsRegistry>();
  auto& requests = reg->counter("quillbeck_requests_total", {"provider", "model", "outcome"});
  // The three series differ in value (3, 1 and 2), so a mix-up between them would show in the
  // checks.
  requests.counter({"openai", "gpt-4o", "success"}).add(3);
  requests.counter({"anthropic", "claude \"q\" \\ back\nslash ü", "blocked"}).add(1);
  requests.counter({"openai", "", "success"}).add(2);
  auto& duration = reg->histogram("quillbeck_request_duration_ms", {"provider", "model"});
  // Five values with the sum 1100, the minimum 10 and the maximum 1000; the Prometheus test
  // expects exactly these back.
  for (double v : {10.0, 20.0, 30.0, 40.0, 1000.0})
    duration.histogram({"openai", "gpt-4o"}).record(v);
  reg->counter("quillbeck_alerts_dropped_total", {}).counter({}).add(7);
  reg->histogram("quillbeck_ttft_ms", {"provider", "model"});  // a family with no series yet
  return reg;
}

// The listener on a loopback port of its own; the task ends with the io_context.
class Listener {
 public:
  explicit Listener(RenderHandle handle) {
    // Port 0 lets the system pick a free port. It has to be read back before the acceptor is moved
    // into serve_on().
    auto acc = http::bind_tcp(io_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(acc);
    port_ = acc->local_endpoint().port();
    boost::asio::co_spawn(io_.executor(), serve_on(std::move(*acc), std::move(handle)),
                          boost::asio::detached);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  unsigned short port() const { return port_; }
  http::testing::IoThreads& io() { return io_; }

 private:
  http::testing::IoThreads io_;
  unsigned short port_ = 0;
};

TEST(MetricsEndpointTest, AnswersMetricsOnlyAndOnlyToGetAndHead) {
  auto reg = sample_registry();
  Listener l{RenderHandle(reg)};
  struct Case {
    verb method;
    const char* path;
    unsigned status;
    bool exposition;  // the body is the exposition
  };
  // The path is judged before the method, so POST to an unknown path is 404 and not 405. A
  // trailing slash makes another path, while a query string does not. HEAD counts as no exposition
  // because its body is empty.
  const Case cases[] = {
      {verb::get, "/metrics", 200, true},   {verb::head, "/metrics", 200, false},
      {verb::post, "/metrics", 405, false}, {verb::put, "/metrics", 405, false},
      {verb::get, "/", 404, false},         {verb::get, "/metrics/", 404, false},
      {verb::post, "/other", 404, false},   {verb::get, "/metrics?x=1", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::bhttp::to_string(c.method)) + " " + c.path);
    http::bhttp::fields headers;
    auto [status, body] = fetch(l.io(), l.url(c.path), c.method, &headers);
    EXPECT_EQ(status, c.status);
    if (c.exposition) {
      // Rendering again gives the same text because nothing records into the registry during this
      // loop.
      EXPECT_EQ(body, reg->render_prometheus());
      EXPECT_EQ(headers[http::bhttp::field::content_type], "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(body, "");
    }
    if (c.status == 405) {
      EXPECT_EQ(headers[http::bhttp::field::allow], "GET,HEAD");
    }
    if (c.method == verb::head) {
      EXPECT_EQ(headers[http::bhttp::field::content_type], "text/plain; charset=utf-8");
      // HEAD announces the length of the body that GET would send, although it sends none.
      EXPECT_EQ(headers[http::bhttp::field::content_length],
                std::to_string(reg->render_prometheus().size()));
    }
  }
  // Rendered per request: a later value shows at once.
  reg->counter("quillbeck_requests_total", {}).counter({"openai", "gpt-4o", "success"}).add(1);
  // The series began at 3 in sample_registry(), so one more gives 4. The lookup above passes no
  // label names, yet the line still carries those the family was made with.
  EXPECT_NE(fetch(l.io(), l.url("/metrics"))
                .second.find("quillbeck_requests_total{provider=\"openai\",model=\"gpt-4o\","
                             "outcome=\"success\"} 4\n"),
            std::string::npos);
}

TEST(MetricsEndpointTest, ServeReportsABindFailureWithTheAddress) {
  http::testing::IoThreads io;
  // This acceptor is already listening on the port for the whole test, so the bind inside serve()
  // must fail.
  boost::asio::ip::tcp::acceptor taken(io.context(),
                                       {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto ep = taken.local_endpoint();
  // run() comes back only because the bind fails; after a successful bind serve() would keep on
  // serving.
  auto r = io.run(serve(ep, RenderHandle(std::make_shared<metrics::MetricsRegistry>())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bind metrics listener 127.0.0.1:" + std::to_string(ep.port()));
  // The cause is the system's own wording, so only its presence is checked.
  EXPECT_FALSE(r.error().cause.empty());
}

// promtool reads the exposition without a format error; the only lint findings are the
// missing help texts and the millisecond unit of the duration names, which the recorder's
// metric names and its plain rendering carry by design.
TEST(MetricsEndpointTest, PromtoolAcceptsTheExposition) {
  if (!http::testing::have_tool("promtool")) GTEST_SKIP() << "promtool not installed";
  testing::TempDir dir;
  const auto file = dir.path() / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << sample_registry()->render_prometheus();
  // stderr is merged into the output so that the loop below sees the complaints from both streams.
  auto r = http::testing::run_command("promtool check metrics < " + file.string() + " 2>&1");
  EXPECT_TRUE(r.status == 0 || r.status == 3) << r.out;  // 3: lint findings only
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The exit status alone would let new lint findings pass; a line with any other ending fails
    // the test.
    const bool known = line.ends_with(" no help text") ||
                       line.ends_with(" metric names should not contain abbreviated units");
    EXPECT_TRUE(known) << line;
  }
}

// A real prometheus server scrapes the listener: the target is up and the series read back
// with their values and label values intact.
TEST(MetricsEndpointTest, PrometheusScrapesTheListener) {
  if (!http::testing::have_tool("prometheus")) GTEST_SKIP() << "prometheus not installed";
  auto reg = sample_registry();
  Listener l{RenderHandle(reg)};
  testing::TempDir dir;
  const auto web_port = http::testing::free_port();
  // The one-second interval keeps the waits below short. Here too the temporary stream closes the
  // file before the server starts.
  std::ofstream(dir.path() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: quillbeck\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << l.port() << "']\n";
  // Declared after the listener and the directory, so it goes out of scope before the things it
  // scrapes and writes to.
  testing::ChildProcess prom(
      {"/usr/bin/prometheus", "--config.file=" + (dir.path() / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir.path() / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(web_port)},
      dir.path(), "prometheus");
  const std::string api = "http://127.0.0.1:" + std::to_string(web_port) + "/api/v1/";
  auto query = [&](const std::string& q) {
    auto [status, body] = fetch(l.io(), api + "query?query=" + http::percent_encode(q));
    // An answer other than 200 counts as no result, so the polling below carries on instead of
    // failing in the JSON parser.
    if (status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(body)["data"]["result"];
  };
  auto value_of = [&](const std::string& q) -> std::string {
    auto result = query(q);
    // A sample is a pair of timestamp and value, with the value as a string, hence index 1 and the
    // comparisons with text. No match or several matches give an empty string, which equals none
    // of the expected values.
    return result.size() == 1 ? result[0]["value"][1].get<std::string>() : std::string();
  };
  // The checks after these two waits read once without polling, so the scraped data must have
  // arrived by then.
  ASSERT_TRUE(eventually([&] { return value_of("up{job=\"quillbeck\"}") == "1"; })) << prom.err();
  ASSERT_TRUE(eventually([&] {
    return value_of("quillbeck_requests_total{model=\"gpt-4o\",outcome=\"success\"}") == "3";
  })) << prom.err();
  EXPECT_EQ(value_of("quillbeck_alerts_dropped_total"), "7");
  EXPECT_EQ(value_of("quillbeck_request_duration_ms_count"), "5");
  EXPECT_EQ(value_of("quillbeck_request_duration_ms_sum"), "1100");
  // Quantile 1 is the largest recorded value and quantile 0 the smallest.
  EXPECT_EQ(value_of("quillbeck_request_duration_ms{quantile=\"1\"}"), "1000");
  EXPECT_EQ(value_of("quillbeck_request_duration_ms{quantile=\"0\"}"), "10");
  // The bare name matches the quantile series alone, since the _sum and _count series have names
  // of their own.
  EXPECT_EQ(query("quillbeck_request_duration_ms").size(), 7u);  // one series per quantile
  auto escaped = query("quillbeck_requests_total{outcome=\"blocked\"}");
  ASSERT_EQ(escaped.size(), 1u);
  // The quotes, the backslash and the newline were escaped in the exposition; getting the raw text
  // back shows that Prometheus undid exactly that escaping.
  EXPECT_EQ(escaped[0]["metric"]["model"], "claude \"q\" \\ back\nslash ü");
  EXPECT_EQ(escaped[0]["value"][1], "1");
  // An empty label value is no label at all for prometheus.
  auto empty = query("quillbeck_requests_total{model=\"\"}");
  // The other two request series have a model, so only the one with the value 2 matches.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["value"][1], "2");
}

}  // namespace
}  // namespace quillbeck::telemetry::metrics_endpoint
