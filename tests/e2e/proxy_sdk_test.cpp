// The proxy seen by the published OpenAI and Anthropic clients through the real daemon: a
// request that a cap blocks reaches the client as the documented 402 error, and the daemon
// records it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {
namespace {

TEST(ProxyClients, ABlockedRequestReachesBothClientsAs402AndIsRecorded) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path data = root.path() / "data";
  fs::create_directories(home);
  fs::create_directories(data);
  write_file(data / "config.toml", config_toml("http://127.0.0.1:9"));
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

  const std::string out = run_command(std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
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
  EXPECT_EQ(run_command("sqlite3 " + (data / "quillbeck.db").string() +
                        " \"SELECT agent_id, provider, decision, outcome FROM spend_events "
                        "ORDER BY provider\""),
            "e2e-bot|anthropic|blocked|cap_blocked\ne2e-bot|openai|blocked|cap_blocked\n");
}

TEST(ProxyClients, BothClientsGoThroughToTheProviderWholeAndStreamed) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path data = root.path() / "data";
  fs::create_directories(home);
  fs::create_directories(data);
  const fs::path provider_out = root.path() / "provider.txt";
  const std::string pid_text =
      run_command("sh -c '" + std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                  "/proxy/fake_provider.mjs > " + provider_out.string() + " 2>&1 & echo $!'");
  const pid_t provider = static_cast<pid_t>(std::stol(pid_text));
  std::string port;
  ASSERT_TRUE(eventually([&] {
    const std::string out = read_file(provider_out);
    const auto at = out.find("port ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    port = out.substr(at + 5, out.find('\n', at) - at - 5);
    return true;
  }));
  write_file(data / "config.toml", config_toml("http://127.0.0.1:" + port));
  const std::string addr = own_loopback_address();
  DaemonProcess d(root.path(), {"--config-dir", data.string()},
                  {{"HOME", home.string()},
                   {"NO_COLOR", "1"},
                   {"QUILLBECK_PANEL_BIND", addr},
                   {"QUILLBECK_PROXY_BIND", addr}});
  ASSERT_TRUE(d.wait_signal_handlers()) << d.out() << d.err();
  ASSERT_TRUE(eventually([&] { return d.out().find("proxy listening on") != std::string::npos; }));

  const PublishedClients clients = run_published_clients(addr + ":4748");
  for (const auto& [sdk, line] : clients.lines) {
    EXPECT_NE(line.find("\"ok\":true"), std::string::npos) << sdk << ": " << clients.out;
    EXPECT_NE(line.find("Hello"), std::string::npos) << sdk << ": " << clients.out;
  }
  // The streamed chat request asked the provider for its usage chunk.
  const std::string seen = read_file(provider_out);
  EXPECT_NE(seen.find("\"include_usage\":true"), std::string::npos) << seen;

  d.send(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
  ::kill(provider, SIGTERM);
  EXPECT_EQ(
      run_command("sqlite3 " + (data / "quillbeck.db").string() +
                  " \"SELECT provider, outcome, input_tokens, output_tokens FROM spend_events "
                  "ORDER BY provider, input_tokens\""),
      "anthropic|success|20|4\nanthropic|success|20|4\nopenai|success|12|3\n"
      "openai|success|12|3\n");
}

}  // namespace
}  // namespace quillbeck::e2e
