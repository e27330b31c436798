/*
 * Drives the MCP server over real loopback sockets. SseClient reads an event stream while
 * request() posts on separate connections, so a test checks the HTTP status first and then the
 * reply on the stream. The ServerTest fixture runs an McpHttpServer around a FakeClient whose held
 * pre-approvals wait for release(); the RunHttp tests run the whole server task against a FakeSdk
 * socket, and the last test checks what McpServer::start logs. Silence on a stream is proved by
 * sending a ping and checking that its reply is the next message.
 */
#include "mcp/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <thread>

#include "core/test_log_capture.hpp"
#include "mcp/test_support.hpp"

namespace quillbeck::mcp {
namespace {

using nlohmann::json;
using testing::FakeClient;
using testing::FakeSdk;
using testing::IoThreads;
using testing::TempDir;

// Waits until pred holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
  // pred is tried before the clock is read, so a condition that already holds returns without
  // sleeping.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A blocking client of the event stream: the answer's head, then its events one by one.
class SseClient {
 public:
  // Returns once the head is in. Bytes that arrived behind it stay in buf_ for next(), since one
  // read can bring the head and the first event together.
  explicit SseClient(unsigned short port, std::string extra_headers = {}) : conn_(port) {
    conn_.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
               extra_headers + "\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    // If the connection ends before the blank line, everything received counts as the head and
    // buf_ is left empty.
    auto end = buf_.find("\r\n\r\n");
    head_ = buf_.substr(0, end == std::string::npos ? buf_.size() : end);
    buf_.erase(0, end == std::string::npos ? buf_.size() : end + 4);
  }
  const std::string& head() const { return head_; }

  struct Event {
    std::string name;  // empty for a comment line
    std::string data;
  };
  // The next event or comment; nothing once the stream ends.
  std::optional<Event> next() {
    // Looks for the earliest event or comment in the buffer and reads more until its closing blank
    // line has arrived. npos is the largest value, so std::min picks whichever of the two was
    // found.
    for (;;) {
      auto ev = buf_.find("event: ");
      auto comment = buf_.find("\n: ");
      // The match starts at the newline before the comment, so step over it. A comment at the very
      // start of the buffer has no newline before it and is handled on the next line.
      if (comment != std::string::npos) ++comment;
      if (buf_.rfind(": ", 0) == 0) comment = 0;
      auto at = std::min(ev, comment);
      if (at != std::string::npos) {
        auto end = buf_.find("\n\n", at + 1);
        // Without the blank line the block is still incomplete: nothing is erased, and the search
        // starts again after the next read.
        if (end != std::string::npos) {
          std::string block = buf_.substr(at, end - at);
          buf_.erase(0, end + 2);
          // A comment comes back whole, ": keep-alive" for instance, under an empty name.
          if (at == comment) return Event{"", block};
          auto nl = block.find('\n');
          // 7 is the length of "event: " and 6 that of "data: ". In "event: message\ndata: {}" the
          // newline is at 14, so the name is the 7 characters from 7, "message", and the data is
          // "{}".
          std::string name = block.substr(7, nl - 7);
          std::string data = block.substr(block.find("data: ") + 6);
          return Event{name, data};
        }
      }
      if (!fill()) return std::nullopt;
    }
  }
  // The next "message" event as JSON.
  json message() {
    // Skips the endpoint event and keep-alive comments, so tests see replies only. Gives JSON null
    // once the stream ends.
    for (;;) {
      auto e = next();
      if (!e) return nullptr;
      if (e->name == "message") return json::parse(e->data);
    }
  }
  void close() {
    http::error_code ec;
    conn_.socket().close(ec);
  }
  http::testing::RawConn& conn() { return conn_; }

 private:
  bool fill() {
    char b[4096];
    ssize_t n = ::recv(conn_.socket().native_handle(), b, sizeof b, 0);
    // 0 means the peer closed and -1 an error; both count as the end of the stream.
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  http::testing::RawConn conn_;
  std::string buf_;
  std::string head_;
};

// The status code and body of one request on a connection of its own.
std::pair<int, std::string> request(unsigned short port, std::string method, std::string target,
                                    std::string body, std::string headers = {}) {
  http::testing::RawConn c(port);
  // "Connection: close" has the server end the connection after its answer, which is what lets
  // read_all() finish.
  c.send(method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body);
  std::string out = c.read_all();
  // The status is the three digits after "HTTP/1.1 ", at offset 9, so 12 characters are the least
  // that can hold it. A shorter answer gives status 0, which matches no expected code.
  if (out.size() < 12) return {0, out};
  auto sep = out.find("\r\n\r\n");
  return {std::stoi(out.substr(9, 3)), sep == std::string::npos ? "" : out.substr(sep + 4)};
}

// Members are destroyed in reverse order, so the server goes before the client and the I/O threads
// it uses.
class ServerTest : public ::testing::Test {
 protected:
  void start(McpServerOptions options = {}, bool check_host = true) {
    server_.emplace(io_.executor(), QuillbeckMcpService(client_, "mcp-http"), check_host,
                    std::move(options));
    // Port 0 lets the system choose a free port, so tests do not collide; port_ keeps the result
    // for the clients.
    auto acc = http::bind_tcp(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(acc);
    port_ = acc->local_endpoint().port();
    asio::co_spawn(io_.executor(), server_->serve(std::move(*acc)),
                   [](std::exception_ptr, core::Result<void, http::error_code>) {});
  }
  void TearDown() override {
    // Lets go of any held pre-approval first, so that no tool call is still waiting on the fake
    // while the server shuts down.
    client_->release();
    // Empty when a test never started a server or has already reset it, as StoppingEndsEveryStream
    // does.
    if (server_) {
      server_->stop();
      io_.run(server_->join());
    }
  }
  // Opens a stream and returns it with the session's message path.
  std::pair<std::unique_ptr<SseClient>, std::string> open(std::string headers = {}) {
    auto s = std::make_unique<SseClient>(port_, std::move(headers));
    // The endpoint event has to come first: its data is the path that every later POST of the
    // session needs.
    auto e = s->next();
    EXPECT_TRUE(e && e->name == "endpoint");
    return {std::move(s), e ? e->data : ""};
  }
  int post(const std::string& path, const std::string& body) {
    return request(port_, "POST", path, body).first;
  }

  IoThreads io_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::optional<McpHttpServer> server_;
  unsigned short port_ = 0;
};

TEST_F(ServerTest, OpensASessionAndAnswersOnItsStream) {
  start();
  auto [sse, path] = open();
  EXPECT_EQ(sse->head().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(sse->head().find("Content-Type: text/event-stream"), std::string::npos) << sse->head();
  ASSERT_EQ(path.rfind("/message?sessionId=", 0), 0u) << path;
  EXPECT_EQ(server_->session_count(), 1u);

  // The client offers a version the server does not know and still gets the server's own back. The
  // POST has an empty body; the answer is read from the stream.
  auto [status, body] = request(port_, "POST", path,
                                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                R"({"protocolVersion":"2099-01-01","capabilities":{}}})");
  EXPECT_EQ(status, 202);
  EXPECT_EQ(body, "");
  json init = sse->message();
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "quillbeck-mcp");

  // A notification is accepted and never answered: the next message is the ping's.
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202);
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), 202);
  EXPECT_EQ(sse->message().dump(), R"({"id":"p","jsonrpc":"2.0","result":{}})");

  // The cursor is ignored: the whole list comes in one page, without nextCursor.
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"),
            202);
  json list = sse->message();
  EXPECT_EQ(list["result"]["tools"].size(), 4u);
  EXPECT_FALSE(list["result"].contains("nextCursor"));

  // Whole replies are compared as text. An unknown method gives -32601, while an unknown tool or a
  // missing name gives -32602. The last case shows a tool's JSON carried as an escaped string
  // inside a text content item.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"invalid params: \"name\" must be a string"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"estimate_cost",)"
       R"("arguments":{"provider":"p","model":"m","input_tokens":1000,"output_tokens":500}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"{\"cents\":2,\"input_tokens\":1000,)"
       R"(\"model\":\"m\",\"output_tokens\":500,\"provider\":\"p\"}","type":"text"}],"isError":false}})"},
  };
  for (const auto& [msg, reply] : cases) {
    EXPECT_EQ(post(path, msg), 202) << msg;
    EXPECT_EQ(sse->message().dump(), reply);
  }
}

TEST_F(ServerTest, RefusesBadMessagesWithTheirStatus) {
  McpServerOptions o;
  // Small enough that the "huge" case, 5000 spaces plus "{}" or 5002 bytes, goes over it and gets
  // 413 before any parsing.
  o.http.body_limit = 4096;
  start(o);
  auto [sse, path] = open();
  struct Case {
    std::string what, method, target, body;
    int status;
  };
  // Most cases break one rule of the message format and get 400. The client's own response is
  // valid and gets 202 without an answer, and GET on the message path gets 405 because that route
  // takes POST.
  const Case cases[] = {
      {"unknown session", "POST", "/message?sessionId=nope",
       R"({"jsonrpc":"2.0","method":"ping","id":1})", 404},
      {"no session id", "POST", "/message", R"({"jsonrpc":"2.0","method":"ping","id":1})", 400},
      {"not JSON", "POST", path, "hello", 400},
      {"duplicate key", "POST", path, R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", 400},
      {"batch", "POST", path, R"([{"jsonrpc":"2.0","method":"ping","id":1}])", 400},
      {"no version", "POST", path, R"({"method":"ping","id":1})", 400},
      {"null id", "POST", path, R"({"jsonrpc":"2.0","method":"ping","id":null})", 400},
      {"fractional id", "POST", path, R"({"jsonrpc":"2.0","method":"ping","id":1.5})", 400},
      {"method not text", "POST", path, R"({"jsonrpc":"2.0","method":5,"id":1})", 400},
      {"neither method nor result", "POST", path, R"({"jsonrpc":"2.0","id":1})", 400},
      {"huge", "POST", path, std::string(5000, ' ') + "{}", 413},
      {"a response of the client", "POST", path, R"({"jsonrpc":"2.0","id":9,"result":{}})", 202},
      {"GET of the message path", "GET", path, "", 405},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(request(port_, k.method, k.target, k.body).first, k.status) << k.what;
  }
  // None of them produced a message: the next one is the ping's.
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":"last","method":"ping"})"), 202);
  EXPECT_EQ(sse->message()["id"], "last");
}

TEST_F(ServerTest, RefusesForeignOriginsAndHosts) {
  start();
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: http://127.0.0.1.evil.example\r\n", 403},
      {"Origin: http://localhost:3000\r\n", 202},
      {"Origin: http://127.0.0.2:80\r\n", 202},
      {"Origin: https://[::1]:8443\r\n", 202},
  };
  // This stream sends no Origin and is accepted, so the loop has a valid session path for its
  // POSTs.
  auto [sse, path] = open();
  for (const auto& k : cases) {
    // The message has no id, so it is a notification: 202 with nothing on the stream, whatever its
    // method.
    EXPECT_EQ(request(port_, "POST", path, R"({"jsonrpc":"2.0","method":"x"})", k.headers).first,
              k.status)
        << k.headers;
    if (k.status == 403) {
      EXPECT_EQ(request(port_, "GET", "/sse", "", k.headers).first, 403) << k.headers;
    } else {
      SseClient allowed(port_, k.headers);
      EXPECT_EQ(allowed.head().substr(0, 12), "HTTP/1.1 200") << k.headers;
    }
  }
  // A rebound name reaches the loopback listener with its own Host.
  http::testing::RawConn c(port_);
  // No Origin is sent, so the 403 can only come from the Host check.
  c.send("GET /sse HTTP/1.1\r\nHost: evil.example:4749\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_all().substr(0, 12), "HTTP/1.1 403");
}

TEST_F(ServerTest, LeavesHostUncheckedBehindAReverseProxy) {
  start({}, /*check_host=*/false);
  http::testing::RawConn c(port_);
  c.send(
      "POST /message?sessionId=x HTTP/1.1\r\nHost: mcp.example.com\r\nConnection: close\r\n"
      "Content-Length: 2\r\n\r\n{}");
  // 404 means that the request passed the guard and failed at the session lookup. With the Host
  // check on, it would have been 403.
  EXPECT_EQ(c.read_all().substr(0, 12), "HTTP/1.1 404");
}

TEST_F(ServerTest, AHeldCallNeverHoldsUpTheSessionsOtherCalls) {
  start();
  auto [sse, path] = open();
  // The action "hold" makes the fake keep this call waiting until release(), so its reply cannot
  // come before that.
  EXPECT_EQ(
      post(
          path,
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
          R"("request_preapproval","arguments":{"requested_action":"hold","estimated_cost_usd":1}}})"),
      202);
  EXPECT_EQ(
      post(
          path,
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_remaining_budget"}})"),
      202);
  // Reply 2 arrives while call 1 is still held. If calls ran one after another, it would not come
  // before the release() below.
  EXPECT_EQ(sse->message()["id"], 2);
  client_->release();
  json held = sse->message();
  EXPECT_EQ(held["id"], 1);
  EXPECT_EQ(held["result"]["content"][0]["text"],
            R"({"approval_id":"qba_1","decision":"granted"})");
}

TEST_F(ServerTest, BoundsTheRepliesASessionOwes) {
  McpServerOptions o;
  // One slot: the held call takes it, so the ping gets 429, while the notification owes no reply
  // and still gets 202.
  o.max_pending = 1;
  start(o);
  auto [sse, path] = open();
  const std::string hold =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
      R"("request_preapproval","arguments":{"requested_action":"hold","estimated_cost_usd":1}}})";
  EXPECT_EQ(post(path, hold), 202);
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), 429);
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","method":"notifications/x"})"), 202);
  client_->release();
  // Reply 1 has to leave the session before the next ping can have its slot.
  EXPECT_EQ(sse->message()["id"], 1);
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), 202);
  EXPECT_EQ(sse->message()["id"], 3);
}

TEST_F(ServerTest, SendsACommentOnAnIdleStream) {
  McpServerOptions o;
  // Short enough that the stream falls idle soon after the endpoint event, so the next item is the
  // comment.
  o.keepalive = std::chrono::milliseconds(20);
  start(o);
  auto [sse, path] = open();
  auto e = sse->next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "");
  EXPECT_EQ(e->data, ": keep-alive");
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 202);
  // More comments may come before the reply; message() skips them.
  EXPECT_EQ(sse->message()["id"], 1);
}

TEST_F(ServerTest, ADroppedStreamFreesItsSession) {
  start();
  {
    http::testing::RawConn head(port_);
    // HEAD gets the head of the stream without its body, so the code that opens a session does not
    // run.
    head.send("HEAD /sse HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.read_all().substr(0, 12), "HTTP/1.1 200");
  }
  EXPECT_EQ(server_->session_count(), 0u) << "a HEAD request opens no session";
  auto [sse, path] = open();
  auto [other, other_path] = open();
  EXPECT_EQ(server_->session_count(), 2u);
  // The server notices the drop in its own time, hence the polling. The default keep-alive of 15 s
  // is longer than the 10 s that eventually() allows, so the test does not pass by way of a failed
  // keep-alive write.
  sse->close();
  EXPECT_TRUE(eventually([&] { return server_->session_count() == 1; }));
  // The dropped session's path is unknown from now on, while the other session still answers.
  EXPECT_EQ(post(path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 404);
  EXPECT_EQ(post(other_path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 202);
  EXPECT_EQ(other->message()["id"], 1);
}

TEST_F(ServerTest, DropsTheSessionOfAClientThatNeverReads) {
  McpServerOptions o;
  // A write that makes no progress for this long fails, and the failed write ends the session.
  o.http.write_timeout = std::chrono::milliseconds(200);
  // Each reply carries 1 << 20 = 1048576 bytes of padding, so a few unread ones fill the socket
  // buffers.
  client_->snapshot_answer = [] {
    return core::Result<json, ClientError>(json{{"pad", std::string(1 << 20, 'x')}});
  };
  start(o);
  auto [sse, path] = open();
  // A small receive buffer on the client's side makes the server's writes stall sooner.
  int rcv = 4096;
  ::setsockopt(sse->conn().socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  auto [other, other_path] = open();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_remaining_budget"}})";
  // At most 64 calls, below the default limit of 256 pending replies, so 429 is not expected. The
  // loop ends early once the stalled session is gone.
  for (int i = 0; i < 64 && server_->session_count() == 2; ++i) {
    // The session may be removed between the loop's check and this POST, so 404 is as good as 202.
    int status = post(path, call);
    ASSERT_TRUE(status == 202 || status == 404) << status;
  }
  EXPECT_TRUE(eventually([&] { return server_->session_count() == 1; }));
  // The stalled stream has not harmed its neighbour, which still gets its reply.
  EXPECT_EQ(post(other_path, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), 202);
  EXPECT_EQ(other->message()["id"], 7);
}

TEST_F(ServerTest, StoppingEndsEveryStream) {
  start();
  auto [sse, path] = open();
  server_->stop();
  // next() returns nothing because the server ended the stream; the client did not close it.
  EXPECT_FALSE(sse->next());
  io_.run(server_->join());
  EXPECT_EQ(server_->session_count(), 0u);
  // Already stopped and joined, so leave nothing for TearDown to stop again.
  server_.reset();
}

TEST(RunHttp, FailsWithoutTheSdkSocketAndOnABusyPort) {
  IoThreads io;
  TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  // The socket check comes before the bind, so this fails without a listener. The token is not
  // cancelled; the error alone ends the task.
  auto r = io.run(run_http({asio::ip::make_address("127.0.0.1"), 0}, missing, "t", "mcp-http",
                           core::CancellationToken()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "SDK UDS not found at " + missing +
                " \xE2\x80\x94 run `quillbeck init` then `quillbeck start` to "
                "bring up the daemon.");

  FakeSdk sdk(io.executor());
  ASSERT_TRUE(sdk.start());
  // `busy` keeps its port for the rest of the test, so the second bind to the same endpoint has to
  // fail.
  auto busy = http::bind_tcp(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(busy);
  const auto ep = busy->local_endpoint();
  auto b = io.run(run_http(ep, sdk.path(), "t", "mcp-http", core::CancellationToken()));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "bind MCP SSE server on 127.0.0.1:" + std::to_string(ep.port()));
  // The system's own text goes in `cause`, not in the message compared above.
  EXPECT_FALSE(b.error().cause.empty());
}

TEST(RunHttp, ServesUntilStoppedAndSurvivesTheSocketGoing) {
  IoThreads io;
  FakeSdk sdk(io.executor());
  ASSERT_TRUE(sdk.start());
  core::CancellationToken stop;
  std::promise<unsigned short> bound;
  std::promise<core::Result<void, RunError>> done;
  // run_http returns only after `stop`, so it runs in the background: `bound` hands over the
  // chosen port and `done` the final result.
  asio::co_spawn(
      io.executor(),
      run_http({asio::ip::make_address("127.0.0.1"), 0}, sdk.path(), "tok", "mcp-http", stop, {},
               [&](const asio::ip::tcp::endpoint& ep) { bound.set_value(ep.port()); }),
      [&](std::exception_ptr, core::Result<void, RunError> r) { done.set_value(r); });
  const unsigned short port = bound.get_future().get();
  SseClient sse(port);
  auto endpoint = sse.next();
  ASSERT_TRUE(endpoint);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_remaining_budget"}})";
  EXPECT_EQ(request(port, "POST", endpoint->data, call).first, 202);
  EXPECT_EQ(sse.message()["result"]["content"][0]["text"],
            R"({"caps":[],"kill_switch_global":false})");
  // The token given to run_http reaches the daemon as a bearer header.
  EXPECT_EQ(sdk.seen().back().authorization, "Bearer tok");

  sdk.stop();  // the socket file goes: calls fail, the session stays
  EXPECT_EQ(request(port, "POST", endpoint->data, call).first, 202);
  json failed = sse.message();
  // The daemon being away is a failed tool result, not a JSON-RPC error, so the client's request
  // still gets its normal reply.
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"],
            "daemon error: daemon UDS call to /v1/policy/snapshot");
  // Once the daemon is back, the same session works again, with no new stream and no restart of
  // the server.
  ASSERT_TRUE(sdk.start());
  EXPECT_EQ(request(port, "POST", endpoint->data, call).first, 202);
  EXPECT_EQ(sse.message()["result"]["isError"], false);

  stop.cancel();
  auto r = done.get_future().get();
  // Cancelling is the normal end, so the result holds no error.
  EXPECT_TRUE(r);
}

TEST(McpServerStart, LogsItsStepsAndRefusesAnAddressThatDoesNotParse) {
  auto log = core::testing::capture_target(kLogTarget);
  IoThreads io;
  TempDir dir;
  McpServer server(io.executor());
  config::McpHttpCfg cfg{false, "127.0.0.1", 4749};
  // A disabled server is a success that starts and logs nothing, though no socket exists at the
  // path.
  ASSERT_TRUE(server.start(cfg, (dir.path() / "none.sock").string(), "t"));
  EXPECT_TRUE(log->lines().empty());

  // Both addresses are refused by start() itself, before it logs or spawns anything; the count of
  // three lines below relies on that.
  cfg = {true, "::1", 4749};
  EXPECT_FALSE(server.start(cfg, "x", "t"));
  cfg = {true, "localhost", 4749};
  EXPECT_FALSE(server.start(cfg, "x", "t"));

  // No SDK socket: the task ends before it binds anything.
  const std::string missing = (dir.path() / "none.sock").string();
  cfg = {true, "0.0.0.0", 4749};
  ASSERT_TRUE(server.start(cfg, missing, "secret-token"));
  // The task logs from another thread. Its error is the last line expected, so waiting for it
  // means that the earlier two are there as well.
  ASSERT_TRUE(log->wait_for([](const auto& l) { return l.level == spdlog::level::err; }));
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  // Compares only the beginning; rfind with position 0 matches at the start or not at all.
  EXPECT_EQ(lines[0].message.rfind("mcp_http bound to non-loopback 0.0.0.0:4749: the SSE MCP "
                                   "surface is UNAUTHENTICATED (",
                                   0),
            0u);
  EXPECT_EQ(lines[1].level, spdlog::level::info);
  EXPECT_EQ(lines[1].message, "mcp_http (SSE) listening on 0.0.0.0:4749");
  EXPECT_EQ(lines[2].message, "mcp_http server exited: SDK UDS not found at " + missing +
                                  " \xE2\x80\x94 run `quillbeck init` then `quillbeck start` to "
                                  "bring up the daemon.");
  // The bearer token must not turn up in any log line.
  for (const auto& l : lines) EXPECT_EQ(l.message.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace quillbeck::mcp
