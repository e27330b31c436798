/*
 * Exercises the daemon client against two kinds of peer. FakeSdk records parsed requests and gives
 * settable answers, which suits the checks of targets, headers, bodies and error texts.
 * RawUnixPeer answers with raw bytes chosen by connection and request number, or closes without
 * answering, which suits the checks of pooling and of the single retry. Each call is a coroutine
 * that io.run drives to its result, so the calls within a test run one after another.
 */
#include "mcp/client.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "mcp/test_support.hpp"

namespace quillbeck::mcp {
namespace {

using testing::FakeSdk;
using testing::IoThreads;
using testing::RawUnixPeer;
using testing::Seen;
using testing::TempDir;

// io_ is declared before sdk_ because sdk_ is built on its executor; members are destroyed in
// reverse, so the executor's owner also outlives the fake daemon.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : sdk_(io_.executor()) { EXPECT_TRUE(sdk_.start()); }

  UdsSnapshotClient client(std::string bearer = "tok") {
    return UdsSnapshotClient(io_.executor(), sdk_.path(), std::move(bearer));
  }
  // Sets the answer for the requests that follow. The lambda keeps copies of status and body,
  // since it runs after this function has returned.
  void answer(unsigned status, std::string body) {
    sdk_.set_answer([status, body](const Seen&) {
      http::Response r(static_cast<http::bhttp::status>(status));
      r.message.body() = body;
      return r;
    });
  }

  IoThreads io_;
  FakeSdk sdk_;
};

TEST_F(ClientTest, SendsEachOperationWithItsTargetAndHeaders) {
  auto c = client();
  auto snap = io_.run(c.snapshot());
  ASSERT_TRUE(snap) << snap.error().to_string();
  EXPECT_EQ(snap->dump(), R"({"caps":[],"kill_switch_global":false})");
  auto fc = io_.run(c.forecast());
  ASSERT_TRUE(fc);
  auto price = io_.run(c.lookup_price("p", "m"));
  ASSERT_TRUE(price);
  EXPECT_EQ(*price, (PriceRow{250, 1000}));
  // Justification, provider and valid_for_seconds are absent here. The body expected below shows
  // the difference: justification is written as null, the other two are left out.
  ReqApproval req{"mcp-http", "buy", 1250, std::nullopt, 300, std::nullopt, "m", std::nullopt};
  auto approval = io_.run(c.request_approval(req));
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->decision, "granted");
  EXPECT_EQ(approval->approval_id, "qba_1");

  auto seen = sdk_.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/policy/snapshot");
  EXPECT_EQ(seen[1].target, "/v1/policy/forecast");
  EXPECT_EQ(seen[2].target, "/v1/pricing/lookup?provider=p&model=m");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/v1/approvals");
  EXPECT_EQ(seen[3].content_type, "application/json");
  EXPECT_EQ(seen[3].body,
            R"({"agent_id":"mcp-http","requested_action":"buy","estimated_cost_cents":1250,)"
            R"("justification":null,"ttl_seconds":300,"model":"m"})");
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer tok");
}

TEST(ApprovalEncoding, KeepsDeclaredOrderAndLeavesOutAbsentScope) {
  // Every optional is present, so each key must appear, and the negative cost must come through
  // with its sign.
  ReqApproval all{"a", "r", -5, "why", 7, "openai", "gpt-*", 60};
  EXPECT_EQ(encode_approval_request(all),
            R"({"agent_id":"a","requested_action":"r","estimated_cost_cents":-5,)"
            R"("justification":"why","ttl_seconds":7,"provider":"openai","model":"gpt-*",)"
            R"("valid_for_seconds":60})");
}

TEST_F(ClientTest, PercentEncodesThePriceQuery) {
  struct Case {
    std::string provider, model, target;
  };
  // Letters, digits and the marks - . _ ~ stay as they are, while a slash, a plus, an ampersand
  // and an equals sign are encoded. A space becomes %20, not a plus. The two UTF-8 bytes C3 A9 are
  // encoded one by one, and an empty provider still leaves its parameter in the query.
  const Case cases[] = {
      {"openai", "gpt-4o mini", "/v1/pricing/lookup?provider=openai&model=gpt-4o%20mini"},
      {"p", "a/b+c~d-._", "/v1/pricing/lookup?provider=p&model=a%2Fb%2Bc~d-._"},
      {"p", "\xC3\xA9", "/v1/pricing/lookup?provider=p&model=%C3%A9"},
      {"", "m&x=1", "/v1/pricing/lookup?provider=&model=m%26x%3D1"},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto r = io_.run(c.lookup_price(k.provider, k.model));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(sdk_.seen().back().target, k.target);
  }
}

TEST_F(ClientTest, AnswersOutsideSuccessAndUnreadableBodies) {
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    int op;             // 0 snapshot, 1 forecast, 2 price, 3 approval
    std::string error;  // empty: success
  };
  // A 204 passes the status test, so its empty body fails as JSON and not as a status. Snapshots
  // accept any document, even a bare number, but prices and approvals need an object. FF and FE
  // each become one U+FFFD. 9223372036854775808 is one more than the largest int64, so that price
  // is refused and not wrapped.
  const Case cases[] = {
      {"404 snapshot", 404, "nope", 0,
       "daemon returned 404 Not Found for /v1/policy/snapshot: nope"},
      {"401 forecast", 401, "unauthorized", 1,
       "daemon returned 401 Unauthorized for /v1/policy/forecast: unauthorized"},
      {"invalid UTF-8 replaced", 503, "bad \xFF\xFE!", 0,
       "daemon returned 503 Service Unavailable for /v1/policy/snapshot: bad "
       "\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"204 empty snapshot", 204, "", 0, "parse /v1/policy/snapshot JSON"},
      {"forecast not JSON", 200, "{", 1, "parse /v1/policy/forecast JSON"},
      {"duplicate member", 200, R"({"a":1,"a":2})", 0, "parse /v1/policy/snapshot JSON"},
      {"array snapshot", 200, " [1, 2] ", 0, ""},
      {"bare number snapshot", 200, "42", 0, ""},
      {"404 price, body not JSON", 404, "<html>", 2, ""},
      {"500 price names the query", 500, "x", 2,
       "daemon returned 500 Internal Server Error for /v1/pricing/lookup?provider=p&model=m: x"},
      {"fractional price", 200, R"({"input_cents_per_1m": 250, "output_cents_per_1m": 999.5})", 2,
       "parse pricing JSON"},
      {"price given twice", 200,
       R"({"input_cents_per_1m": 1, "input_cents_per_1m": 2, "output_cents_per_1m": 3})", 2,
       "parse pricing JSON"},
      {"price missing", 200, R"({"input_cents_per_1m": 1})", 2, "parse pricing JSON"},
      {"price out of range", 200,
       R"({"input_cents_per_1m": 9223372036854775808, "output_cents_per_1m": 3})", 2,
       "parse pricing JSON"},
      {"price array", 200, "[1, 2]", 2, "parse pricing JSON"},
      {"approval refused", 400, "invalid agent_id", 3,
       "daemon returned 400 Bad Request for /v1/approvals: invalid agent_id"},
      {"approval without id", 200, R"({"decision": "granted"})", 3, "parse /v1/approvals JSON"},
      {"approval id not text", 200, R"({"decision": "granted", "approval_id": 5})", 3,
       "parse /v1/approvals JSON"},
  };
  auto c = client();
  // One client serves all the cases, so an error in one must not spoil the next.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    answer(k.status, k.body);
    std::optional<ClientError> err;
    switch (k.op) {
      case 0:
        if (auto r = io_.run(c.snapshot()); !r) err = r.error();
        break;
      case 1:
        if (auto r = io_.run(c.forecast()); !r) err = r.error();
        break;
      case 2:
        if (auto r = io_.run(c.lookup_price("p", "m")); !r) {
          // Kept outside the assertions so that one check after the switch serves all four
          // operations.
          err = r.error();
        } else if (k.status == 404) {
          // A missing price is a success without a value, which the shared error check alone could
          // not tell from a price.
          EXPECT_FALSE(r->has_value());
        }
        break;
      default:
        // An empty request is enough, as the answer set above does not depend on what was sent.
        if (auto r = io_.run(c.request_approval(ReqApproval{})); !r) err = r.error();
        break;
    }
    if (k.error.empty()) {
      EXPECT_FALSE(err) << err->message;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, k.error);
    }
  }
}

TEST_F(ClientTest, ReadsThePriceRowIgnoringOtherMembers) {
  // The members come in the opposite order with two strangers among them, so the row must be
  // filled by name. A negative price is accepted.
  answer(
      200,
      R"({"output_cents_per_1m": 999, "model": "x", "input_cents_per_1m": -250, "provider": "y"})");
  auto c = client();
  auto r = io_.run(c.lookup_price("y", "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PriceRow{-250, 999}));
}

TEST(ClientSocket, FailsWithoutTheSocketAndRecoversOnceItExists) {
  IoThreads io;
  FakeSdk sdk(io.executor());
  // The fake has a path but is not started, so the client can be built and the failure appears at
  // the first call.
  UdsSnapshotClient c(io.executor(), sdk.path(), "tok");
  auto snap = io.run(c.snapshot());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().to_string(), "daemon UDS call to /v1/policy/snapshot");
  // The message is fixed text; the reason for the failed connection is found in cause alone.
  EXPECT_FALSE(snap.error().cause.empty());
  auto price = io.run(c.lookup_price("p", "a b"));
  ASSERT_FALSE(price);
  EXPECT_EQ(price.error().to_string(),
            "daemon UDS call to /v1/pricing/lookup?provider=p&model=a%20b");
  auto approval = io.run(c.request_approval(ReqApproval{}));
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().to_string(), "daemon UDS call to /v1/approvals");

  // The same client is used again: the failed calls must leave nothing behind that blocks a later
  // connection.
  ASSERT_TRUE(sdk.start());
  EXPECT_TRUE(io.run(c.snapshot()));
}

TEST(ClientSocket, RefusesATokenAHeaderCannotHold) {
  IoThreads io;
  FakeSdk sdk(io.executor());
  ASSERT_TRUE(sdk.start());
  // The CR LF would end the authorization field and begin another, so the request must fail while
  // it is being built.
  UdsSnapshotClient c(io.executor(), sdk.path(), "a\r\nx-evil: 1");
  auto snap = io.run(c.snapshot());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().to_string(), "build GET request");
  auto approval = io.run(c.request_approval(ReqApproval{}));
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().to_string(), "build POST request");
  // Neither call reached the daemon.
  EXPECT_TRUE(sdk.seen().empty());
}

// The content-length of 2 matches the body {}, so the client knows where the answer ends and can
// keep the connection.
const std::string kOk =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";

// The header still goes out; its trailing blank is white space that HTTP does not carry (the
// field writer drops it and every reader would), so the daemon sees "Bearer" with no token.
TEST(ClientSocket, SendsTheAuthorizationHeaderAlsoWithAnEmptyToken) {
  IoThreads io;
  TempDir dir;
  const std::string path = (dir.path() / "raw.sock").string();
  RawUnixPeer peer(path, [](int, int, const std::string&) { return kOk; });
  UdsSnapshotClient c(io.executor(), path, "");
  ASSERT_TRUE(io.run(c.snapshot()));
  ASSERT_EQ(peer.requests().size(), 1u);
  // Field names are case-insensitive, so the head is lowered before the search.
  const std::string head = core::ascii_lower(peer.requests()[0]);
  EXPECT_NE(head.find("\r\nauthorization: bearer"), std::string::npos) << head;
}

TEST(ClientSocket, ReusesConnectionsAndRetriesAGetOnceAfterAStaleOne) {
  IoThreads io;
  TempDir dir;
  const std::string path = (dir.path() / "raw.sock").string();
  // The first connection answers one request, then closes on the next without an answer, as a
  // daemon does that gives up a kept-alive connection just as a request arrives.
  RawUnixPeer peer(path, [](int conn, int n, const std::string&) -> std::optional<std::string> {
    // Both numbers count from zero, and n starts again on each connection: this is the second
    // request on the first one.
    if (conn == 0 && n == 1) return std::nullopt;
    return kOk;
  });
  UdsSnapshotClient c(io.executor(), path, "t");
  ASSERT_TRUE(io.run(c.snapshot()));
  // The snapshot's connection must be waiting in the pool, or the forecast would not meet the
  // stale case.
  EXPECT_EQ(c.idle_connections(), 1u);
  auto again = io.run(c.forecast());
  ASSERT_TRUE(again) << again.error().to_string() << ": " << again.error().cause;
  // Connection 0 carries the snapshot and the unanswered forecast, connection 1 the repeated
  // forecast: two connections, three requests.
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST(ClientSocket, SendsAnApprovalOnAConnectionOfItsOwnAndNeverTwice) {
  IoThreads io;
  TempDir dir;
  const std::string path = (dir.path() / "raw.sock").string();
  RawUnixPeer peer(path, [](int conn, int, const std::string&) -> std::optional<std::string> {
    if (conn == 2) return std::nullopt;  // the second approval: read, then closed unanswered
    // The length must equal the 44 bytes of the JSON below.
    return "HTTP/1.1 200 OK\r\ncontent-length: 44\r\n\r\n"
           R"({"decision":"denied","approval_id":"qba_22"})";
  });
  UdsSnapshotClient c(io.executor(), path, "t");
  ASSERT_TRUE(io.run(c.snapshot()));  // leaves one pooled connection
  auto first = io.run(c.request_approval(ReqApproval{}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->decision, "denied");
  // The snapshot's connection is idle, yet the approval opened a second one.
  EXPECT_EQ(peer.accepted(), 2);
  auto second = io.run(c.request_approval(ReqApproval{}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "daemon UDS call to /v1/approvals");
  EXPECT_EQ(peer.accepted(), 3);
  // One snapshot and two approvals: a fourth request would mean that the unanswered approval had
  // been sent again.
  EXPECT_EQ(peer.requests().size(), 3u);
}

}  // namespace
}  // namespace quillbeck::mcp
