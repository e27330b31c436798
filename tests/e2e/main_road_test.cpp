// The main road of a proxied request through the real daemon, driven by the published OpenAI
// client: a rate limit, an approval hold granted by an operator, a pre-approval grant asked for on
// the SDK socket, a kill switch fired during a stream, and a shutdown in the middle of many
// streamed answers. Each test checks what the client saw and the rows left in the database.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {
namespace {

std::string node(const std::string& script, const std::string& args) {
  return std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR + "/proxy/" + script + " " + args;
}

// A loopback provider script run in the background; killed at the end of the test.
class Provider {
 public:
  Provider(const fs::path& dir, const std::string& script) : out_(dir / (script + ".out")) {
    const std::string pid =
        run_command("sh -c '" + node(script, "") + " > " + out_.string() + " 2>&1 & echo $!'");
    pid_ = static_cast<pid_t>(std::stol(pid));
  }
  ~Provider() { ::kill(pid_, SIGTERM); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The port it listens on, once it prints it; empty when it never does.
  std::string port() const {
    std::string port;
    eventually([&] {
      const std::string out = read_file(out_);
      const auto at = out.find("port ");
      if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
      port = out.substr(at + 5, out.find('\n', at) - at - 5);
      return true;
    });
    return port;
  }
  std::size_t seen() const {
    const std::string out = read_file(out_);
    std::size_t n = 0;
    for (auto at = out.find("seen "); at != std::string::npos; at = out.find("seen ", at + 1)) ++n;
    return n;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// One daemon on a fresh data directory with its providers at `upstream`, its proxy and panel on
// an address of its own; `files` are written into the data directory first.
struct Daemon {
  TempDir root;
  fs::path data = root.path() / "data";
  std::string addr = own_loopback_address();
  std::unique_ptr<DaemonProcess> proc;

  explicit Daemon(const std::string& upstream,
                  const std::vector<std::pair<std::string, std::string>>& files = {},
                  const std::map<std::string, std::string>& replace = {}) {
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    fs::create_directories(data);
    write_file(data / "config.toml", config_toml(upstream, replace));
    for (const auto& [name, text] : files) write_file(data / name, text);
    proc = std::make_unique<DaemonProcess>(root.path(),
                                           std::vector<std::string>{"--config-dir", data.string()},
                                           Env{{"HOME", home.string()},
                                               {"NO_COLOR", "1"},
                                               {"QUILLBECK_PANEL_BIND", addr},
                                               {"QUILLBECK_PROXY_BIND", addr}});
  }
  bool ready() const {
    return proc->wait_signal_handlers() &&
           eventually([&] { return proc->out().find("proxy listening on") != std::string::npos; });
  }
  std::string base() const { return "http://" + addr + ":4748"; }
  std::string client(const std::string& agent, const std::string& args) const {
    return run_command(node("main_road.mjs", base() + " " + agent + " " + args) + " 2>&1");
  }
  // A query on the database with the sqlite3 shell; it waits for the daemon's write lock.
  std::string sql(const std::string& query) const {
    return run_command("sqlite3 -cmd '.timeout 10000' " + (data / "quillbeck.db").string() + " \"" +
                       query + "\"");
  }
  std::optional<int> stop() {
    proc->send(SIGTERM);
    return proc->wait_exit();
  }
};

TEST(MainRoad, ARateLimitedRequestGets429WithRetryAfterAndIsRecorded) {
  TempDir scratch;
  Provider provider(scratch.path(), "fake_provider.mjs");
  const std::string port = provider.port();
  ASSERT_FALSE(port.empty());
  Daemon d("http://127.0.0.1:" + port,
           {{"ratelimits.toml",
             "[[ratelimit]]\nid = \"one-per-hour\"\nwindow_secs = 3600\nmax_requests = 1\n"}});
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();

  const std::string first = d.client("rl-bot", "once");
  EXPECT_NE(first.find("\"ok\":true"), std::string::npos) << first;
  const std::string second = d.client("rl-bot", "once");
  EXPECT_NE(second.find("\"status\":429"), std::string::npos) << second;
  EXPECT_NE(second.find("\"type\":\"quillbeck_rate_limited\""), std::string::npos) << second;
  EXPECT_NE(second.find("\"ratelimit_id\":\"one-per-hour\""), std::string::npos) << second;
  // The window is an hour long: the client is told to come back within it, not at once.
  const auto at = second.find("\"retry_after\":\"");
  ASSERT_NE(at, std::string::npos) << second;
  const long retry = std::stol(second.substr(at + 15));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 3600);

  EXPECT_EQ(d.stop(), 0) << d.proc->err();
  EXPECT_EQ(d.sql("SELECT agent_id, decision, outcome FROM spend_events ORDER BY ts"),
            "rl-bot|allowed|success\nrl-bot|rate_limited|cap_blocked\n");
}

TEST(MainRoad, AnApprovalHoldGrantedByTheOperatorIsForwarded) {
  TempDir scratch;
  Provider provider(scratch.path(), "fake_provider.mjs");
  const std::string port = provider.port();
  ASSERT_FALSE(port.empty());
  Daemon d("http://127.0.0.1:" + port, {{"caps.toml",
                                         "[[cap]]\nid = \"ask\"\nperiod = \"1d\"\nlimit_cents = 0\n"
                                         "action = \"require_approval\"\n"}});
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();

  // The client waits in the background while the request is held.
  const fs::path answer = scratch.path() / "answer.txt";
  run_command("sh -c '" + node("main_road.mjs", d.base() + " held-bot once") + " > " +
              answer.string() + " 2>&1 &'");
  std::string id;
  ASSERT_TRUE(eventually([&] {
    id = d.sql("SELECT id FROM approvals WHERE status = 'pending'");
    return !id.empty();
  })) << d.proc->out();
  id.pop_back();
  // The operator grants it, as the panel's approval route records a grant.
  d.sql(
      "UPDATE approvals SET status = 'granted', resolver_user_id = 'operator', "
      "resolved_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "remaining_cents = estimated_cost_cents, "
      "expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour') WHERE id = '" +
      id + "'");
  ASSERT_TRUE(eventually([&] { return read_file(answer).find('\n') != std::string::npos; }));
  const std::string out = read_file(answer);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("Hello"), std::string::npos) << out;
  EXPECT_EQ(provider.seen(), 1u);

  EXPECT_EQ(d.stop(), 0) << d.proc->err();
  EXPECT_EQ(d.sql("SELECT agent_id, outcome FROM spend_events"), "held-bot|approval_granted\n");
  // The hold's grant was drawn whole by the request it released.
  EXPECT_EQ(d.sql("SELECT status, remaining_cents FROM approvals"), "consumed|0\n");
}

TEST(MainRoad, APreApprovalGrantFromTheSdkSocketIsDrawnByAProxiedRequest) {
  TempDir scratch;
  Provider provider(scratch.path(), "fake_provider.mjs");
  const std::string port = provider.port();
  ASSERT_FALSE(port.empty());
  Daemon d("http://127.0.0.1:" + port,
           {{"caps.toml",
             "[[cap]]\nid = \"ask\"\nperiod = \"1d\"\nlimit_cents = 0\n"
             "action = \"require_approval\"\n"},
            {"auth.toml", "[[key]]\nid = \"sdk\"\ntoken = \"qb-e2e-sdk-token\"\n"}});
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();

  // The agent's SDK asks ahead for a grant of one dollar on OpenAI and waits for the operator.
  const fs::path answer = scratch.path() / "grant.txt";
  const fs::path body = scratch.path() / "grant-request.json";
  write_file(body,
             R"({"agent_id":"pre-bot","requested_action":"one chat","estimated_cost_cents":100,)"
             R"("provider":"openai"})");
  run_command("sh -c 'curl -s --max-time 120 --unix-socket " +
              (d.data / "quillbeck.sock").string() +
              " -H \"authorization: Bearer qb-e2e-sdk-token\""
              " -H \"content-type: application/json\" --data-binary @" +
              body.string() + " http://localhost/v1/approvals > " + answer.string() + " 2>&1 &'");
  std::string id;
  ASSERT_TRUE(eventually([&] {
    id = d.sql("SELECT id FROM approvals WHERE status = 'pending'");
    return !id.empty();
  })) << d.proc->out()
      << read_file(answer);
  id.pop_back();
  d.sql(
      "UPDATE approvals SET status = 'granted', resolver_user_id = 'operator', "
      "resolved_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "remaining_cents = estimated_cost_cents, "
      "expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour') WHERE id = '" +
      id + "'");
  ASSERT_TRUE(eventually([&] { return read_file(answer).find('}') != std::string::npos; }));
  EXPECT_EQ(read_file(answer), "{\"decision\":\"granted\",\"approval_id\":\"" + id + "\"}");

  // The proxied request draws on the grant instead of being held.
  const std::string out = d.client("pre-bot", "once");
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  EXPECT_EQ(provider.seen(), 1u);

  EXPECT_EQ(d.stop(), 0) << d.proc->err();
  EXPECT_EQ(d.sql("SELECT agent_id, outcome FROM spend_events"), "pre-bot|approval_granted\n");
  const std::string left = d.sql("SELECT remaining_cents FROM approvals");
  ASSERT_FALSE(left.empty());
  EXPECT_LT(std::stol(left), 100) << left;
  EXPECT_GE(std::stol(left), 0) << left;
}

// The operator stops an agent on the panel while its answer streams.
TEST(MainRoad, AKillSwitchFiredDuringAStreamCutsItShortAndIsRecorded) {
  TempDir scratch;
  Provider provider(scratch.path(), "slow_provider.mjs");
  const std::string port = provider.port();
  ASSERT_FALSE(port.empty());
  const std::string panel_open =
      "bind = \"127.0.0.1\"\nport = 4747\nauth_mode = \"open\"\ncsrf_ttl_secs = 3600\n";
  Daemon d("http://127.0.0.1:" + port, {}, {{"listeners.panel", panel_open}});
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();

  const fs::path answer = scratch.path() / "answer.txt";
  run_command("sh -c '" + node("main_road.mjs", d.base() + " ks-bot streams 1") + " > " +
              answer.string() + " 2>&1 &'");
  ASSERT_TRUE(eventually([&] { return provider.seen() == 1; }));

  // The operator stops the agent through the panel while its answer is still streaming.
  const std::string panel = "http://" + d.addr + ":4747";
  const std::string check = run_command("curl -s " + panel + "/api/auth/check");
  const auto at = check.find("\"csrf_token\":\"");
  ASSERT_NE(at, std::string::npos) << check;
  const std::string csrf = check.substr(at + 14, check.find('"', at + 14) - at - 14);
  const fs::path body = scratch.path() / "kill.json";
  write_file(body, R"({"scope":"agent:ks-bot","on":true,"reason":"runaway"})");
  EXPECT_EQ(run_command("curl -s -H 'content-type: application/json' -H 'x-csrf-token: " + csrf +
                        "' --data-binary @" + body.string() + " " + panel + "/api/kill_switch"),
            R"({"on":true,"scope":"agent:ks-bot"})");

  // The stream ends early: the client has the chunks that passed before the switch, not all 15.
  ASSERT_TRUE(eventually([&] { return read_file(answer).find('\n') != std::string::npos; }));
  EXPECT_EQ(read_file(answer).find(std::string(15, 'a')), std::string::npos) << read_file(answer);
  // The agent's next request is refused at once.
  const std::string next = d.client("ks-bot", "once");
  EXPECT_NE(next.find("\"status\":499"), std::string::npos) << next;
  EXPECT_EQ(provider.seen(), 1u);

  EXPECT_EQ(d.stop(), 0) << d.proc->err();
  EXPECT_EQ(d.sql("SELECT decision, outcome FROM spend_events ORDER BY ts"),
            "kill_switched|kill_switched\nkill_switched|kill_switched\n");
}

TEST(MainRoad, SigtermDuring200StreamsExitsZeroWithARowPerRequest) {
  TempDir scratch;
  Provider provider(scratch.path(), "slow_provider.mjs");
  const std::string port = provider.port();
  ASSERT_FALSE(port.empty());
  Daemon d("http://127.0.0.1:" + port);
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();

  const fs::path answers = scratch.path() / "answers.txt";
  run_command("sh -c '" + node("main_road.mjs", d.base() + " stream-bot streams 200") + " > " +
              answers.string() + " 2>&1 &'");
  // Every stream has reached the provider and is under way when the signal arrives.
  ASSERT_TRUE(eventually([&] { return provider.seen() == 200; })) << provider.seen();
  EXPECT_EQ(d.stop(), 0) << d.proc->err();
  EXPECT_EQ(d.sql("SELECT COUNT(*) FROM spend_events"), "200\n");
  // The drain let every stream run to its end: each client got the whole text, and each row its
  // usage.
  EXPECT_EQ(d.sql("SELECT outcome, COUNT(*), SUM(output_tokens) FROM spend_events "
                  "GROUP BY outcome"),
            "success|200|3000\n");
  ASSERT_TRUE(eventually([&] {
    const std::string out = read_file(answers);
    return std::count(out.begin(), out.end(), '\n') == 200;
  }));
  const std::string out = read_file(answers);
  std::size_t whole = 0;
  const std::string line = "{\"ok\":true,\"out\":\"" + std::string(15, 'a') + "\"}";
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++whole;
  EXPECT_EQ(whole, 200u) << out.substr(0, 2000);
}

}  // namespace
}  // namespace quillbeck::e2e
