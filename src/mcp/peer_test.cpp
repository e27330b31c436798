// The published MCP client (SSE transport) against our server, which reaches a fake SDK server
// through the real socket client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "mcp/server.hpp"
#include "mcp/test_support.hpp"

namespace quillbeck::mcp {
namespace {

using testing::FakeSdk;
using testing::IoThreads;

TEST(McpPeer, PublishedClientPassesItsChecks) {
  IoThreads io(3);
  FakeSdk sdk(io.executor());
  ASSERT_TRUE(sdk.start());
  core::CancellationToken stop;
  std::promise<unsigned short> bound;
  std::promise<void> done;
  asio::co_spawn(
      io.executor(),
      run_http({asio::ip::make_address("127.0.0.1"), 0}, sdk.path(), "tok", "mcp-http", stop, {},
               [&](const asio::ip::tcp::endpoint& ep) { bound.set_value(ep.port()); }),
      [&](std::exception_ptr, core::Result<void, RunError>) { done.set_value(); });
  const unsigned short port = bound.get_future().get();

  const std::string cmd = std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                          "/mcp/sse_client_check.mjs http://127.0.0.1:" + std::to_string(port) +
                          "/sse " + sdk.path() + " 2>&1";
  auto r = http::testing::run_command(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;

  // Every approval the tools sent went in the server's agent name, with the token.
  for (const auto& s : sdk.seen()) {
    EXPECT_EQ(s.authorization, "Bearer tok");
    if (s.target == "/v1/approvals") {
      EXPECT_NE(s.body.find(R"("agent_id":"mcp-http")"), std::string::npos);
    }
  }
  EXPECT_EQ(sdk.count("/v1/approvals"), 2u) << "the refused pre-approval sent nothing";

  stop.cancel();
  done.get_future().get();
}

}  // namespace
}  // namespace quillbeck::mcp
