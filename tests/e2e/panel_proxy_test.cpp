// The panel's routes acting on the proxy through the real daemon: an agent stopped on the panel
// gets 499 from the proxy, and a request held for approval is released when an operator grants
// it on the panel. The panel asks for no password here (no account, loopback client); the CSRF
// token comes from the panel as a browser would take it.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {
namespace {

constexpr const char* kBody =
    R"({"model":"gpt-4o-mini","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

class PanelProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "home");
    fs::create_directories(data_);
    write_file(data_ / "config.toml", config_toml());
  }
  std::unique_ptr<DaemonProcess> start() {
    auto d = std::make_unique<DaemonProcess>(
        root_.path(), std::vector<std::string>{"--config-dir", data_.string()},
        Env{{"HOME", (root_.path() / "home").string()},
            {"NO_COLOR", "1"},
            {"QUILLBECK_PANEL_BIND", addr_},
            {"QUILLBECK_PROXY_BIND", addr_}});
    EXPECT_TRUE(d->wait_signal_handlers()) << d->err();
    return d;
  }
  // The proxy's status for a chat completion sent as `agent`.
  std::string proxied_status(const std::string& agent) const {
    return run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X POST http://" +
                       addr_ + ":4748/v1/chat/completions -H 'content-type: application/json' " +
                       "-H 'quillbeck-agent: " + agent + "' -d '" + kBody + "'");
  }
  // A panel request with the CSRF token of the cookie jar's session.
  std::string panel(const std::string& method, const std::string& path,
                    const std::string& body = "") const {
    const std::string jar = (root_.path() / "jar").string();
    const std::string base = "http://" + addr_ + ":4747";
    std::string cmd = "curl -s --max-time 30 -c " + jar + " -b " + jar + " ";
    if (method != "GET") {
      const auto check = nlohmann::json::parse(run_command(cmd + base + "/api/auth/check"));
      cmd += "-X " + method + " -H 'x-csrf-token: " + check.at("csrf_token").get<std::string>() +
             "' -H 'content-type: application/json' -d '" + body + "' ";
    }
    return run_command(cmd + base + path);
  }

  TempDir root_;
  fs::path data_ = root_.path() / "data";
  std::string addr_ = own_loopback_address();
};

TEST_F(PanelProxyTest, AnAgentStoppedOnThePanelGets499AndOthersGoOn) {
  auto d = start();
  EXPECT_EQ(panel("POST", "/api/kill_switch", R"({"scope":"agent:bot-1","on":true,"reason":"x"})"),
            R"({"on":true,"scope":"agent:bot-1"})");
  EXPECT_EQ(proxied_status("bot-1"), "499");
  // Another agent is forwarded (to a closed port here: the proxy's 502).
  EXPECT_EQ(proxied_status("bot-2"), "502");
  EXPECT_EQ(panel("POST", "/api/kill_switch", R"({"scope":"agent:bot-1","on":false,"reason":""})"),
            R"({"on":false,"scope":"agent:bot-1"})");
  EXPECT_EQ(proxied_status("bot-1"), "502");
  d->send(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 0) << d->err();
}

TEST_F(PanelProxyTest, AHeldRequestIsReleasedWhenThePanelGrantsIt) {
  write_file(data_ / "caps.toml",
             "[[cap]]\nid = \"ask\"\nperiod = \"1d\"\nlimit_cents = 0\n"
             "action = \"require_approval\"\n");
  auto d = start();
  auto held = std::async(std::launch::async, [&] { return proxied_status("bot-1"); });
  std::string id;
  ASSERT_TRUE(eventually([&] {
    const auto list = nlohmann::json::parse(panel("GET", "/api/approvals"), nullptr, false);
    if (list.is_discarded() || list["rows"].empty()) return false;
    id = list["rows"][0]["id"].get<std::string>();
    return list["rows"][0]["agent_id"] == "bot-1";
  })) << d->err();
  EXPECT_EQ(panel("POST", "/api/approvals/" + id + "/resolve", R"({"action":"grant"})"),
            R"({"decision":"granted","id":")" + id + R"(","resolved":true})");
  // Released and forwarded: the closed provider port answers through the proxy's 502.
  EXPECT_EQ(held.get(), "502");
  d->send(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 0) << d->err();
  const std::string outcome = run_command("sqlite3 " + (data_ / "quillbeck.db").string() +
                                          " \"SELECT COUNT(*) FROM approvals WHERE id = '" + id +
                                          "' AND status IN ('granted', 'consumed')\"");
  EXPECT_EQ(outcome, "1\n");
}

}  // namespace
}  // namespace quillbeck::e2e
