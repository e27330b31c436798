// The proxy seen by the published OpenAI and Anthropic clients through the real daemon: a
// request that a cap blocks reaches the client as the documented 402 error, and the daemon
// records it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <random>
#include <string>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string own_loopback_address() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
         std::to_string(octet(rng));
}

TEST(ProxyClients, ABlockedRequestReachesBothClientsAs402AndIsRecorded) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path data = root.path() / "data";
  fs::create_directories(home);
  fs::create_directories(data);
  // Nothing but loopback is ever contacted: both providers and the token-counting endpoint point
  // at a closed port.
  write_file(data / "config.toml", R"([daemon]
data_dir = "unused"
log_level = "info"
[listeners.panel]
bind = "127.0.0.1"
port = 4747
auth_mode = "auto"
csrf_ttl_secs = 3600
[listeners.proxy]
bind = "127.0.0.1"
port = 4748
[listeners.sdk_uds]
path = "quillbeck.sock"
mode = "0600"
[listeners.mcp_stdio]
enabled = false
[listeners.mcp_http]
enabled = false
bind = "127.0.0.1"
port = 4749
[providers.openai]
upstream_base = "http://127.0.0.1:9"
estimated_output_tokens_default = 512
[providers.anthropic]
upstream_base = "http://127.0.0.1:9"
estimated_output_tokens_default = 1024
usage_base = "http://127.0.0.1:9"
[providers.stripe]
api_base = "http://127.0.0.1:9"
webhook_path = "/webhooks/stripe"
[fail_open]
proxy_on_policy_unavailable = true
proxy_on_audit_unavailable = true
sdk_on_daemon_unavailable = true
mcp_on_policy_unavailable = false
stripe_webhook_on_policy_unavailable = false
[reconciliation]
interval_secs = 3600
estimate_drift_alert_pct = 15
[retention]
spend_events_keep_days = 365
)");
  write_file(data / "caps.toml",
             "[[cap]]\nid = \"zero\"\nperiod = \"1d\"\nlimit_cents = 0\naction = \"block\"\n");
  const std::string addr = own_loopback_address();
  DaemonProcess d(root.path(), {"--config-dir", data.string()},
                  {{"HOME", home.string()},
                   {"NO_COLOR", "1"},
                   {"QUILLBECK_PANEL_BIND", addr},
                   {"QUILLBECK_PROXY_BIND", addr}});
  ASSERT_TRUE(d.wait_signal_handlers()) << d.out() << d.err();
  ASSERT_TRUE(eventually([&] { return d.out().find("proxy listening on") != std::string::npos; }))
      << d.out();

  const std::string out = run(std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                              "/proxy/sdk_call.mjs http://" + addr + ":4748 e2e-bot 2>&1");
  for (const char* sdk : {"\"sdk\":\"openai\"", "\"sdk\":\"anthropic\""}) {
    const auto at = out.find(sdk);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("\"status\":402"), std::string::npos) << line;
    EXPECT_NE(line.find("\"type\":\"quillbeck_blocked\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"cap_id\":\"zero\""), std::string::npos) << line;
    EXPECT_NE(line.find("#caps/zero"), std::string::npos) << line;
  }

  d.send(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
  EXPECT_EQ(run("sqlite3 " + (data / "quillbeck.db").string() +
                " \"SELECT agent_id, provider, decision, outcome FROM spend_events "
                "ORDER BY provider\""),
            "e2e-bot|anthropic|blocked|cap_blocked\ne2e-bot|openai|blocked|cap_blocked\n");
}

}  // namespace
}  // namespace quillbeck::e2e
