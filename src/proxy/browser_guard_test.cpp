// What a web page can send to the proxy on a loopback bind: a rebound Host, a foreign Origin, a
// cross-site fetch and a body declared as text are refused before anything is forwarded; what
// the SDK clients send goes through; an agent name past the length cap is refused.
#include <gtest/gtest.h>

#include "proxy/test_harness.hpp"

namespace quillbeck::proxy {
namespace {

using http::testing::RawConn;

// The status code of one raw request on a fresh connection.
int status_of(unsigned short port, const std::string& head, const std::string& body) {
  RawConn c(port);
  c.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body);
  const std::string answer = c.read_all();
  if (answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(ProxyBrowserGuard, RefusesWhatAPageSendsAndLetsClientsThrough) {
  testing::ProxyHarness h;
  h.state().names = http::host_rule_for_bind("127.0.0.1");
  h.start();
  const std::string port = std::to_string(h.port());
  const std::string body = R"({"model":"gpt-4o","messages":[]})";
  struct Case {
    std::string method_path;
    std::string headers;  // each ending in CRLF
    int want;             // 0: anything but the guard's 403 and 415
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      // The SDK clients: a loopback Host, JSON, no Origin.
      {"POST /v1/chat/completions", "Host: 127.0.0.1:" + port + "\r\n" + json, 0},
      {"POST /v1/messages", "Host: localhost:" + port + "\r\n" + json, 0},
      {"POST /v1/responses", "Host: [::1]:" + port + "\r\n" + json, 0},
      {"POST /v1/chat/completions",
       "Host: 127.0.0.1\r\nContent-Type: application/json; charset=utf-8\r\n", 0},
      {"POST /v1/chat/completions", "Host: 127.0.0.1\r\n", 0},  // no type at all
      {"GET /proxy/health", "Host: 127.0.0.1:" + port + "\r\n", 200},
      // DNS rebinding: the page's own name reaches the loopback listener.
      {"POST /v1/chat/completions", "Host: evil.example:" + port + "\r\n" + json, 403},
      {"GET /proxy/health", "Host: evil.example\r\n", 403},
      {"GET /proxy/health", "Host: 127.0.0.1.evil.example\r\n", 403},
      {"GET /proxy/health", "", 403},  // HTTP/1.1 without Host
      // A foreign page's fetch.
      {"POST /v1/chat/completions",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n" + json, 403},
      {"POST /v1/chat/completions", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n" + json, 403},
      {"POST /v1/chat/completions",
       "Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\n" + json, 403},
      {"POST /v1/chat/completions",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:3000\r\n" + json, 0},
      {"POST /v1/chat/completions",
       "Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-origin\r\n" + json, 0},
      // Bodies a page can post without asking first.
      {"POST /v1/chat/completions", "Host: 127.0.0.1\r\nContent-Type: text/plain\r\n", 415},
      {"POST /v1/messages",
       "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n", 415},
      {"POST /v1/completions", "Host: 127.0.0.1\r\nContent-Type: multipart/form-data; b=x\r\n",
       415},
      {"POST /v1/chat/completions", "Host: 127.0.0.1\r\nContent-Type: application/jsonx\r\n", 415},
  };
  for (const auto& c : cases) {
    const int got = status_of(h.port(), c.method_path + " HTTP/1.1\r\n" + c.headers, body);
    if (c.want == 0) {
      EXPECT_TRUE(got != 0 && got != 403 && got != 415)
          << c.method_path << " " << c.headers << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.method_path << " " << c.headers;
    }
  }
}

TEST(ProxyBrowserGuard, AnyHostBehindANonLoopbackBind) {
  testing::ProxyHarness h;
  h.state().names = http::host_rule_for_bind("0.0.0.0");
  h.start();
  EXPECT_EQ(status_of(h.port(), "GET /proxy/health HTTP/1.1\r\nHost: proxy.example\r\n", ""), 200);
  EXPECT_EQ(status_of(h.port(),
                      "POST /v1/chat/completions HTTP/1.1\r\nHost: proxy.example\r\n"
                      "Content-Type: text/plain\r\n",
                      R"({"model":"gpt-4o"})"),
            415);
}

TEST(ProxyAgentName, LongerThanTheCapIsRefused) {
  testing::ProxyHarness h;
  h.start();
  const std::string at_cap(core::kMaxAgentIdLength, 'a');
  const std::string body = R"({"model":"gpt-4o","messages":[]})";
  auto ok = h.post("/v1/chat/completions", body, {{"quillbeck-agent", at_cap}});
  EXPECT_NE(ok.status, 400u) << ok.body;
  auto long_one = h.post("/v1/chat/completions", body, {{"quillbeck-agent", at_cap + "a"}});
  EXPECT_EQ(long_one.status, 400u);
  EXPECT_EQ(long_one.body, "invalid Quillbeck-Agent");
}

}  // namespace
}  // namespace quillbeck::proxy
