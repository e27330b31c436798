/*
 * Runs the daemon's wiring in-process on a temporary directory and checks what it leaves on disk,
 * in the log and in its error report. DaemonRun spawns run_until on a runtime of its own and
 * carries the outcome to the test thread through a promise, so a test can wait for it, cancel it
 * or leave that to the destructor. WireTest takes the appearance of daemon.json as the sign that
 * start-up is complete. Starts that should fail need no cancelling: they end by themselves, and
 * their report is compared as text. The last test covers address parsing alone.
 */
#include "daemon/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/test_env.hpp"
#include "core/test_files.hpp"
#include "core/test_log_capture.hpp"
#include "daemon/pid.hpp"
#include "daemon/runtime.hpp"
#include "daemon/wire_listeners.hpp"
#include "http/listen_address.hpp"
#include "http/test_util.hpp"

namespace quillbeck::daemon::wire {
namespace {

using config::testing::env_of;

// One run of the wiring on its own runtime, from start to the returned result.
class DaemonRun {
 public:
  DaemonRun(const std::filesystem::path& dir, std::map<std::string, std::string> env,
            std::optional<std::uint16_t> port = 0)
      : rt_(std::move(*runtime::Runtime::build(2))) {
    // The task works on token_, and the completion handler below captures this, so the object has
    // to stay in place until the run has ended.
    auto task = run_until(dir, token_, port, false, env_of(std::move(env)));
    boost::asio::co_spawn(rt_->context(), std::move(task),
                          [this](std::exception_ptr e, RunResult r) {
                            // An exception leaving the coroutine is stored in the promise and
                            // rethrown by get() on the test thread, where gtest reports it.
                            if (e) {
                              done_.set_exception(e);
                            } else {
                              done_.set_value(std::move(r));
                            }
                          });
    result_ = done_.get_future();
  }
  // Cancels and then waits, because the handler writes to done_, which must outlive it. After
  // stop() or result() the future is no longer valid and there is nothing left to wait for.
  ~DaemonRun() {
    token_.cancel();
    if (result_.valid()) result_.wait();
  }
  // Waits for the result; a run still serving after the wait is not finished.
  bool finished(std::chrono::milliseconds within) {
    return result_.wait_for(within) == std::future_status::ready;
  }
  // Takes the result out of the future, so a run allows one call of either stop() or result(), and
  // no finished() after it.
  RunResult stop() {
    token_.cancel();
    return result_.get();
  }
  RunResult result() { return result_.get(); }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  core::ShutdownToken token_;
  std::promise<RunResult> done_;
  std::future<RunResult> result_;
};

class WireTest : public core::testing::FileDirTest {
 protected:
  WireTest() : FileDirTest("qb_wire_"), logs_({"quillbeck_daemon::wire"}) {}
  std::filesystem::path status() const { return dir_ / "daemon.json"; }
  // Waits until daemon.json is there (the last step of start-up).
  bool serving() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(status())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The report of a start that fails.
  std::string fails(std::map<std::string, std::string> env = {}) {
    // The configuration must make the start fail, since result() does not cancel a run that goes
    // on serving.
    DaemonRun daemon_run(dir_, std::move(env));
    auto r = daemon_run.result();
    EXPECT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(status()));
    return r ? std::string() : r.error().report();
  }
  core::testing::LogCapture logs_;
};

TEST_F(WireTest, AnEmptyDirectoryStartsServesAndLeavesNoStatusFileBehind) {
  DaemonRun daemon_run(dir_, {});
  ASSERT_TRUE(serving());
  EXPECT_FALSE(daemon_run.finished(std::chrono::milliseconds(0)));
  EXPECT_EQ(file_mode(status()), 0600u);
  EXPECT_EQ(file_mode(dir_ / "auth.toml"), 0600u);
  const std::string text = read_file(status());
  auto j = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  // nlohmann::json iterates its keys in sorted order, so the expected list is alphabetical
  // whatever the order in the file.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"auth_path", "bearer", "panel_port", "pid",
                                            "proxy_port", "status", "uds_path"}));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(j["status"], "online");
  EXPECT_EQ(j["auth_path"], (dir_ / "auth.toml").string());
  EXPECT_EQ(j["uds_path"], (dir_ / "quillbeck.sock").string());
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_NE(j["panel_port"], 0);
  EXPECT_NE(j["proxy_port"], 0);
  EXPECT_NE(j["panel_port"], j["proxy_port"]);
  // The panel is served on its port.
  auto health = http::testing::run_command(
      "curl -s -D - http://127.0.0.1:" + std::to_string(j["panel_port"].get<int>()) +
      "/api/health");
  EXPECT_NE(health.out.find("HTTP/1.1 200"), std::string::npos) << health.out;
  EXPECT_TRUE(health.out.ends_with("\r\n\r\nok")) << health.out;
  EXPECT_EQ(j["bearer"].get<std::string>().rfind("qbk_", 0), 0u);
  EXPECT_NE(read_file(dir_ / "auth.toml").find(j["bearer"].get<std::string>()), std::string::npos);
  EXPECT_EQ(logs_.sink().count(spdlog::level::warn, "no caps loaded from"), 1u);
  EXPECT_EQ(logs_.sink().count(spdlog::level::info, "no rate limits loaded from"), 1u);
  EXPECT_EQ(logs_.sink().count(spdlog::level::info, "stripe webhook: secret unset"), 1u);
  // The panel binds a loopback address: no bootstrap token is made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bootstrap.token"));

  // A second start on the same directory is kept off by the instance lock and changes nothing.
  auto first = pid::acquire(dir_);
  ASSERT_TRUE(first);
  auto second = pid::acquire(dir_);
  ASSERT_TRUE(second);
  // A held lock comes back as a value of its own, not as an error, which is why the result itself
  // is asserted to be good first.
  EXPECT_TRUE(std::holds_alternative<pid::AlreadyRunning>(*second));
  EXPECT_EQ(read_file(status()), text);

  EXPECT_TRUE(daemon_run.stop());
  EXPECT_FALSE(std::filesystem::exists(status()));
  EXPECT_EQ(logs_.sink().count(spdlog::level::info, "shutdown initiated; draining"), 1u);
}

TEST_F(WireTest, ConfigurationErrorsEndTheStartWithTheirChain) {
  // The unclosed table header is a syntax error, so the chain has at least two causes: the toml
  // error and, as number 1, the text below it.
  write_file(dir_ / "config.toml", "[listeners\n");
  const std::string bad_toml = fails();
  EXPECT_EQ(bad_toml.rfind("Error: load config\n\nCaused by:\n    0: toml: ", 0), 0u) << bad_toml;
  EXPECT_NE(bad_toml.find("\n    1: "), std::string::npos) << bad_toml;

  // The broken file has to go first, or loading would fail before the environment overrides are
  // checked.
  std::filesystem::remove(dir_ / "config.toml");
  const std::string bad_env = fails({{"QUILLBECK_TRUSTED_PROXIES", "not-a-network"}});
  EXPECT_EQ(bad_env.rfind("Error: config validation after env overrides\n", 0), 0u) << bad_env;
}

TEST_F(WireTest, FileErrorsNameTheirFile) {
  struct Case {
    const char* file;
    const char* text;
    std::string first_line;
  };
  // auth.toml appears twice because it can fail in two ways: the first text parses but has a
  // budget period that is not accepted, the second does not parse at all, and each gets its own
  // context line.
  const Case cases[] = {
      {"caps.toml", "[[cap]\n", "Error: load caps from " + (dir_ / "caps.toml").string()},
      {"auth.toml",
       "[[key]]\nid = \"k1\"\ntoken = \"t\"\n[key.budget]\nperiod = \"abc\"\nlimit_cents = 5\n"
       "action = \"block\"\n",
       "Error: invalid [key.budget] for virtual key 'k1'"},
      {"auth.toml", "[[key]\n",
       "Error: load virtual keys for budget caps from " + (dir_ / "auth.toml").string()},
      {"gateway.toml", "[[pool]\n", "Error: load gateway.toml"},
      {"ratelimits.toml", "[[ratelimit]\n",
       "Error: load rate limits from " + (dir_ / "ratelimits.toml").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(dir_ / c.file, c.text);
    const std::string report = fails();
    EXPECT_EQ(report.substr(0, report.find('\n')), c.first_line) << report;
    // Each case must meet its own broken file alone; one left over could fail the next start
    // first.
    std::filesystem::remove(dir_ / c.file);
  }
}

TEST_F(WireTest, ListenerAddressesAndBinds) {
  // A host name is not a socket address.
  EXPECT_EQ(fails({{"QUILLBECK_PANEL_BIND", "localhost"}}),
            "Error: invalid socket address syntax\n");
  // An IPv6 address is accepted only in brackets, as [::1]; the bare form fails even though it
  // names loopback.
  EXPECT_EQ(fails({{"QUILLBECK_PANEL_BIND", "::1"}}), "Error: invalid socket address syntax\n");
  // A host name is not a loopback address either: the bootstrap token was made before the bind.
  EXPECT_EQ(read_file(dir_ / "bootstrap.token").rfind("qbb_", 0), 0u);

  // A panel port taken by another process: the ERROR line, then the fatal message.
  boost::asio::io_context io;
  // This constructor binds and listens at once, and port 0 yields a free port, so the port is
  // already taken when the daemon asks for it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  DaemonRun daemon_run(dir_, {}, port);
  auto r = daemon_run.result();
  ASSERT_FALSE(r);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r.error().message().rfind("bind panel listener on " + addr + ": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(logs_.sink().count(spdlog::level::err, "failed to bind panel listener on " + addr), 1u);
  EXPECT_FALSE(std::filesystem::exists(status()));
  EXPECT_EQ(logs_.sink().count(spdlog::level::info, "proxy listening"), 0u);
}

TEST(ListenAddressTest, ParsesIpAddressesOnly) {
  struct Case {
    const char* bind;
    bool ok;
    bool loopback;
  };
  // Rows that fail to parse have loopback set to false only to fill the field, since the loop
  // never reads it for them.
  const Case cases[] = {
      {"127.0.0.1", true, true},   {"127.0.0.2", true, true}, {"0.0.0.0", true, false},
      {"[::1]", true, true},       {"[::]", true, false},     {"::1", false, false},
      {"localhost", false, false}, {"", false, false},        {"1.2.3", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    auto ep = http::parse_listen_address(c.bind, 8080);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ep.error(), "invalid socket address syntax");
      continue;
    }
    EXPECT_EQ(ep->port(), 8080);
    EXPECT_EQ(is_loopback(*ep), c.loopback);
  }
}

}  // namespace
}  // namespace quillbeck::daemon::wire
