// The daemon's MCP listener seen by the published MCP client: it is started once the SDK socket
// is bound and reaches the daemon's policy engine through that socket with the primary bearer.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {
namespace {

TEST(McpListener, ThePublishedClientReadsTheDaemonsCapsThroughTheSdkSocket) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path data = root.path() / "data";
  fs::create_directories(home);
  fs::create_directories(data);
  const std::string addr = own_loopback_address();
  write_file(
      data / "config.toml",
      config_toml("http://127.0.0.1:9", {{"listeners.mcp_http", "enabled = true\nbind = \"" + addr +
                                                                    "\"\nport = 4749\n"}}));
  write_file(
      data / "caps.toml",
      "[[cap]]\nid = \"e2e-daily\"\nperiod = \"1d\"\nlimit_cents = 500\naction = \"block\"\n");

  DaemonProcess d(root.path(), {"--config-dir", data.string()},
                  {{"HOME", home.string()},
                   {"NO_COLOR", "1"},
                   {"QUILLBECK_PANEL_BIND", addr},
                   {"QUILLBECK_PROXY_BIND", addr}});
  ASSERT_TRUE(d.wait_signal_handlers()) << d.err();
  ASSERT_TRUE(eventually([&] {
    return d.out().find("mcp_http (SSE) listening on " + addr + ":4749") != std::string::npos;
  })) << d.out();
  // The SDK socket line comes first: the MCP server is started only once the socket is bound.
  EXPECT_LT(d.out().find("sdk_api UDS listening on"), d.out().find("mcp_http (SSE) listening"));

  const std::string out = run_command(std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                                      "/mcp/daemon_check.mjs http://" + addr + ":4749/sse 2>&1");
  EXPECT_EQ(out, "ok\n") << out << "\nstderr:\n" << d.err();

  d.send(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.err();
}

}  // namespace
}  // namespace quillbeck::e2e
