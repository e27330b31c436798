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
  write_file(data / "config.toml",
             "[providers.openai]\nupstream_base = \"http://127.0.0.1:9\"\n"
             "[providers.anthropic]\nupstream_base = \"http://127.0.0.1:9\"\n"
             "usage_base = \"http://127.0.0.1:9\"\n");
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
