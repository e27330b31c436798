// The daemon's metrics outlets seen from outside: the `/metrics` listener's start, its address
// rules and a port already taken; the OTLP exporter's start lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {
namespace {

// A TCP listener on 127.0.0.1 (a free port) held for the object's life.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int free_port() { return HeldPort().port(); }

// The status code curl reports for a request, or "000" when none came.
std::string status_of(const std::string& method, const std::string& url) {
  const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X " + method +
                          " '" + url + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    data_ = root_.path() / "data";
    fs::create_directories(home_);
    fs::create_directories(data_);
  }
  Env env() const {
    const std::string addr = own_loopback_address();
    return {{"HOME", home_.string()},
            {"NO_COLOR", "1"},
            {"QUILLBECK_PANEL_BIND", addr},
            {"QUILLBECK_PROXY_BIND", addr}};
  }
  // A complete config.toml with `extra` sections at its end.
  void configure(const std::string& extra) {
    write_file(data_ / "config.toml", config_toml("http://127.0.0.1:9", {}, extra));
  }
  std::unique_ptr<DaemonProcess> start() {
    auto d = std::make_unique<DaemonProcess>(
        root_.path(), std::vector<std::string>{"--config-dir", data_.string()}, env(),
        "d" + std::to_string(++runs_));
    return d;
  }
  void stop(DaemonProcess& d) {
    d.send(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.err();
  }
  static std::string metrics_toml(const std::string& bind, int port) {
    return "[listeners.metrics]\nenabled = true\nbind = \"" + bind +
           "\"\nport = " + std::to_string(port) + "\n";
  }

  TempDir root_;
  fs::path home_, data_;
  int runs_ = 0;
};

TEST_F(MetricsTest, ServesMetricsOnItsOwnListener) {
  const int port = free_port();
  configure(metrics_toml("127.0.0.1", port));
  auto d = start();
  ASSERT_TRUE(d->wait_signal_handlers()) << d->out() << d->err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually([&] { return status_of("GET", base + "/metrics") == "200"; })) << d->out();
  EXPECT_EQ(status_of("HEAD", base + "/metrics"), "200");
  EXPECT_EQ(status_of("POST", base + "/metrics"), "405");
  EXPECT_EQ(status_of("GET", base + "/"), "404");
  EXPECT_NE(
      d->out().find(" INFO quillbeck_daemon::wire: metrics (prometheus) listening on 127.0.0.1:" +
                    std::to_string(port) + "\n"),
      std::string::npos)
      << d->out();
  EXPECT_EQ(d->out().find("UNAUTHENTICATED"), std::string::npos);
  stop(*d);
}

// Requests the proxy records reach the exposition: three requests to an unreachable provider
// leave three rows, counted under their provider, model and outcome.
TEST_F(MetricsTest, RequestsThroughTheProxyAreCounted) {
  const int port = free_port();
  configure(metrics_toml("127.0.0.1", port));
  const std::string addr = own_loopback_address();
  DaemonProcess d(root_.path(), {"--config-dir", data_.string()},
                  {{"HOME", home_.string()},
                   {"NO_COLOR", "1"},
                   {"QUILLBECK_PANEL_BIND", addr},
                   {"QUILLBECK_PROXY_BIND", addr}},
                  "proxied");
  ASSERT_TRUE(d.wait_signal_handlers()) << d.out() << d.err();
  for (int i = 0; i < 3; ++i) {
    run_command("curl -s -o /dev/null --max-time 10 -X POST http://" + addr +
                ":4748/v1/chat/completions -H 'content-type: application/json' "
                "-d '{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"user\","
                "\"content\":\"hi\"}]}'");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  std::string counted;
  EXPECT_TRUE(eventually([&] {
    const std::string text = run_command("curl -s --max-time 10 " + url);
    std::size_t total = 0;
    for (std::size_t at = text.find("quillbeck_requests_total{"); at != std::string::npos;
         at = text.find("quillbeck_requests_total{", at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      if (line.find("model=\"gpt-4o-mini\"") == std::string::npos) continue;
      if (line.find("provider=\"openai\"") == std::string::npos) continue;
      total += std::stoul(line.substr(line.rfind(' ') + 1));
      counted = line;
    }
    return total == 3;
  })) << counted
      << "\n"
      << d.err();
  d.send(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
}

TEST_F(MetricsTest, APortAlreadyTakenLeavesTheDaemonRunning) {
  HeldPort taken;
  const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  configure(metrics_toml("127.0.0.1", taken.port()));
  auto d = start();
  ASSERT_TRUE(d->wait_signal_handlers()) << d->out() << d->err();
  const std::string error_line =
      "ERROR quillbeck_daemon::wire: metrics server exited: bind metrics listener " + addr + "\n";
  ASSERT_TRUE(eventually([&] { return d->out().find(error_line) != std::string::npos; }))
      << d->out();
  const std::string out = d->out();
  const auto info =
      out.find(" INFO quillbeck_daemon::wire: metrics (prometheus) listening on " + addr + "\n");
  ASSERT_NE(info, std::string::npos) << out;
  EXPECT_LT(info, out.find(error_line));
  EXPECT_TRUE(fs::exists(data_ / "daemon.json"));
  stop(*d);
}

TEST_F(MetricsTest, AddressRules) {
  // A host name is no socket address: the start ends.
  configure(metrics_toml("localhost", 9090));
  auto named = start();
  EXPECT_EQ(named->wait_exit(), 1);
  EXPECT_EQ(named->err(), "Error: invalid socket address syntax\n");

  // All interfaces: served, with the warning that the scrape is unauthenticated.
  const int port = free_port();
  configure(metrics_toml("0.0.0.0", port));
  auto all = start();
  ASSERT_TRUE(all->wait_signal_handlers()) << all->out() << all->err();
  EXPECT_NE(
      all->out().find(" WARN quillbeck_daemon::wire: metrics bound to non-loopback 0.0.0.0:" +
                      std::to_string(port) + ": the Prometheus /metrics scrape is UNAUTHENTICATED"),
      std::string::npos)
      << all->out();
  EXPECT_TRUE(eventually([&] {
    return status_of("GET", "http://127.0.0.1:" + std::to_string(port) + "/metrics") == "200";
  }));
  stop(*all);

  // Not enabled: no listener, no line.
  configure("[listeners.metrics]\nenabled = false\nbind = \"127.0.0.1\"\nport = " +
            std::to_string(port) + "\n");
  auto off = start();
  ASSERT_TRUE(off->wait_signal_handlers()) << off->out() << off->err();
  EXPECT_EQ(off->out().find("metrics (prometheus)"), std::string::npos);
  stop(*off);
}

TEST_F(MetricsTest, TheExporterStartsSoftAndNeverShowsCredentials) {
  struct Case {
    std::string endpoint;
    std::string line;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/v1/metrics?token=s3cret",
       " INFO quillbeck_daemon::wire: otel metrics exporting to "
       "http://127.0.0.1:1/v1/metrics?[redacted]\n"},
      {"https://user:s3cret@collector:4318/v1/metrics",
       " WARN quillbeck_daemon::wire: otel export disabled: failed to init exporter for "
       "https://[redacted]@collector:4318/v1/metrics: build OTLP metrics exporter\n"},
      {"collector:4318",
       " WARN quillbeck_daemon::wire: otel export disabled: failed to init exporter for "
       "collector:4318: build OTLP metrics exporter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    configure("[observability]\notel_endpoint = \"" + c.endpoint + "\"\n");
    auto d = start();
    ASSERT_TRUE(d->wait_signal_handlers()) << d->out() << d->err();
    stop(*d);
    EXPECT_NE(d->out().find(c.line), std::string::npos) << d->out();
    EXPECT_EQ(d->out().find("s3cret"), std::string::npos) << d->out();
    EXPECT_EQ(d->err(), "");
  }
}

}  // namespace
}  // namespace quillbeck::e2e
