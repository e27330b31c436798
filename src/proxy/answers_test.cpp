/*
 * Pins the status, headers and exact body text of the proxy's own answers by calling the builders
 * directly, with no server involved. Answers with simple bodies run through one table, and the two
 * with a declared member order have tests of their own. Bodies are compared as whole strings, so a
 * change in member order, spacing or wording fails here.
 */
#include "proxy/answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbeck::proxy {
namespace {

// Beast returns an empty value for a field that is not present, so a missing header shows up as a
// mismatch.
std::string header(const http::Response& r, http::bhttp::field f) {
  return std::string(r.message[f]);
}

TEST(ProxyAnswers, FixedBodiesAndTypes) {
  const std::string kJson = "application/json";
  const std::string kText = "text/plain; charset=utf-8";
  // A plain aggregate: each row gives the response, then the expected status, content type and
  // body, in that order.
  struct Case {
    http::Response res;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // In the row with \xff, the lone byte is not valid UTF-8 and must come out as the three bytes EF
  // BF BD. Its expected body is an ordinary literal because a raw string would not process those
  // escapes.
  const Case cases[] = {
      {service_unavailable_503(), 503, kJson,
       R"({"error":{"message":"All gateway upstreams for this request are unavailable","type":"all_upstreams_unavailable"}})"},
      {policy_unavailable_503(), 503, kJson,
       R"({"error":{"message":"Quillbeck policy engine is unavailable; request denied per fail_closed policy","type":"policy_unavailable"}})"},
      {approval_timeout_504(), 504, kJson, R"({"error":{"type":"approval_timeout"}})"},
      {upstream_unreachable_502(""), 502, kJson,
       R"({"error":{"detail":"","type":"upstream_unreachable"}})"},
      {upstream_unreachable_502("connection refused"), 502, kJson,
       R"({"error":{"detail":"connection refused","type":"upstream_unreachable"}})"},
      {upstream_unreachable_502("bad \xff byte"), 502, kJson,
       "{\"error\":{\"detail\":\"bad \xef\xbf\xbd byte\",\"type\":\"upstream_unreachable\"}}"},
      {invalid_json_400("expected value at line 1 column 1"), 400, kText,
       "body is not valid JSON: expected value at line 1 column 1"},
      {missing_model_400(), 400, kText, "body missing required `model` field"},
      {invalid_agent_400(), 400, kText, "invalid Quillbeck-Agent"},
      {kill_switch_499(), 499, kText, "kill switch fired"},
      {approval_flow_500("database is locked"), 500, kText, "approval flow: database is locked"},
      {client_500("no CA store"), 500, kText, "client: no CA store"},
  };
  for (const auto& c : cases) {
    // All rows run in one test and a failed EXPECT does not stop the loop, so the trace names the
    // row by its body.
    SCOPED_TRACE(c.body);
    // The integer form is compared because 499 has no enumerator to compare with.
    EXPECT_EQ(c.res.message.result_int(), c.status);
    EXPECT_EQ(header(c.res, http::bhttp::field::content_type), c.content_type);
    EXPECT_EQ(c.res.body(), c.body);
  }
}

TEST(ProxyAnswers, BlockedKeepsDeclaredOrder) {
  auto cap = core::CapId::parse("daily-eng").value();
  // A limit of 0 is the form used for a denied hold; it must still be written as a number in the
  // body and the message.
  auto res = blocked_402(cap, 5, 0, "http://127.0.0.1:4747/#caps/daily-eng");
  EXPECT_EQ(res.message.result_int(), 402u);
  EXPECT_EQ(res.body(),
            R"({"error":{"type":"quillbeck_blocked","cap_id":"daily-eng","projected_cents":5,)"
            R"("limit_cents":0,"appeal_url":"http://127.0.0.1:4747/#caps/daily-eng",)"
            R"("message":"Cap 'daily-eng' would be exceeded: projected 5c > limit 0c"}})");
  // Only the amounts matter in this call, so it looks for that fragment and not the whole body;
  // the minus sign must survive formatting.
  auto negative = blocked_402(cap, -3, 10, "u");
  EXPECT_NE(negative.body().find("projected -3c > limit 10c"), std::string_view::npos);
}

TEST(ProxyAnswers, RateLimitedCarriesRetryAfter) {
  auto res = rate_limited_429("burst", "tokens", 7);
  EXPECT_EQ(res.message.result_int(), 429u);
  // The 7 is expected three times: here as header text, then below as an unquoted number and
  // inside the message.
  EXPECT_EQ(header(res, http::bhttp::field::retry_after), "7");
  EXPECT_EQ(res.body(),
            R"({"error":{"type":"quillbeck_rate_limited","code":"rate_limited",)"
            R"("ratelimit_id":"burst","which":"tokens","retry_after_secs":7,)"
            R"("message":"Rate limit 'burst' exceeded (tokens); retry after 7s"}})");
}

}  // namespace
}  // namespace quillbeck::proxy
