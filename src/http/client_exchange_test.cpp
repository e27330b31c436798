// The client's exchange against hand-written peers: the at-most-once rule of sending, the
// expiries, interim answers and the limit on a body read whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "http/test_util.hpp"
#include "http/wire.hpp"

namespace quillbeck::http {
namespace {

using namespace std::chrono_literals;
using Kind = ClientError::Kind;
using testing::RawPeer;
using Socket = RawPeer::Socket;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// What a request came to: the error and whether it came while the body was read, or the status
// and the body.
struct Outcome {
  std::optional<Kind> error;
  bool in_body = false;
  unsigned status = 0;
  std::string body;
};

class ClientExchangeTest : public ::testing::Test {
 protected:
  Client client(ClientOptions o = {}) { return Client::make(io_.executor(), std::move(o)).value(); }

  // Sends and reads the body whole, or chunk by chunk.
  Outcome run(Client c, ClientRequest req, RequestOptions o = {}, bool chunks = false) {
    return io_.run([](Client c, ClientRequest req, RequestOptions o, bool chunks) -> Task<Outcome> {
      Outcome out;
      auto r = co_await c.send(std::move(req), std::move(o));
      if (!r) {
        out.error = r.error().kind;
        co_return out;
      }
      out.status = r->status();
      if (!chunks) {
        auto b = co_await r->body();
        if (b) out.body = std::move(*b);
        if (!b) out.error = b.error().kind;
        out.in_body = !b;
        co_return out;
      }
      for (;;) {
        auto piece = co_await r->next_chunk();
        if (!piece) {
          out.error = piece.error().kind;
          out.in_body = true;
          co_return out;
        }
        if (!*piece) co_return out;
        out.body += **piece;
      }
    }(c, std::move(req), std::move(o), chunks));
  }

  static ClientRequest get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
  }
  static ClientRequest post(std::string url, std::string body) {
    ClientRequest r;
    r.method = bhttp::verb::post;
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }

  testing::IoThreads io_{2};
};

// A peer that closes the connection after reading a request may have acted on it (a paid model
// call, say): the caller gets ClosedBeforeAnswer and the request is not sent again, whether it
// went out on a pooled connection or a new one.
TEST_F(ClientExchangeTest, ARequestWrittenWholeIsNeverSentAgain) {
  std::atomic<int> posts{0};
  RawPeer peer([&](Socket& s) {
    while (auto req = RawPeer::read_request(s)) {
      if (req->starts_with("POST")) {
        ++posts;
        return;  // closed unanswered
      }
      RawPeer::send(s, kOk);
    }
  });
  auto c = client();
  EXPECT_EQ(run(c, get(peer.url())).status, 200u);
  ASSERT_EQ(c.idle_connections(), 1u);
  auto out = run(c, post(peer.url(), "charge once"));
  EXPECT_EQ(out.error, Kind::kClosedBeforeAnswer);
  EXPECT_EQ(posts.load(), 1);
  out = run(c, post(peer.url(), "charge once"));
  EXPECT_EQ(out.error, Kind::kClosedBeforeAnswer);
  EXPECT_EQ(posts.load(), 2);
}

// A pooled connection the peer closed while it was idle is found out before anything is written
// on it, and the request goes out once, on a new connection.
TEST_F(ClientExchangeTest, APooledConnectionFoundClosedIsReplacedBeforeWriting) {
  std::atomic<int> requests{0};
  std::string last;
  RawPeer peer([&](Socket& s) {
    auto req = RawPeer::read_request(s);
    if (!req) return;
    ++requests;
    last = *req;
    RawPeer::send(s, kOk);  // keep-alive framing, then closed
  });
  auto c = client();
  EXPECT_EQ(run(c, get(peer.url())).status, 200u);
  peer.wait_closed(1);
  EXPECT_EQ(c.idle_connections(), 1u);
  auto out = run(c, post(peer.url(), "exactly once"));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.status, 200u);
  peer.wait_closed(2);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_TRUE(last.ends_with("\r\n\r\nexactly once")) << last;
}

// Bytes a peer sends after a complete answer, in a write of their own, are not read as the
// start of the next answer: the pooled connection is given up at its next checkout and the
// request goes out on a new one.
TEST_F(ClientExchangeTest, APooledConnectionWithStrayBytesIsNotReused) {
  std::atomic<int> connections{0};
  RawPeer peer([&](Socket& s) {
    const int n = ++connections;
    while (auto req = RawPeer::read_request(s)) {
      RawPeer::send(s, kOk);
      if (n == 1) {
        std::this_thread::sleep_for(50ms);  // the answer is read whole before these come
        RawPeer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
      }
    }
  });
  auto c = client();
  auto first = run(c, get(peer.url()));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "ok");
  ASSERT_EQ(c.idle_connections(), 1u);
  std::this_thread::sleep_for(100ms);  // the stray answer has come
  auto second = run(c, get(peer.url()));
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(connections.load(), 2);
}

// A listener whose queue is full leaves a connection attempt unanswered.
TEST_F(ClientExchangeTest, ConnectTimesOut) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx);
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  asio::ip::tcp::socket filler(ctx);  // fills the queue: nobody accepts it
  filler.connect(listener.local_endpoint());
  ClientOptions o;
  o.connect_timeout = 100ms;
  auto out = run(client(o),
                 get("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/"));
  EXPECT_EQ(out.error, Kind::kConnectTimeout);
}

// Each expiry ends the request with its own error. All step limits are short in every case, so
// that a step whose expiry outlives it would show up as the wrong error.
TEST_F(ClientExchangeTest, EachExpiryHasItsOwnError) {
  const auto stall = [](Socket& s, std::string_view head) {
    if (!RawPeer::read_request(s)) return;
    RawPeer::send(s, head);
    RawPeer::wait_for_close(s);
  };
  struct Case {
    const char* name;
    std::function<void(Socket&)> peer;
    std::chrono::milliseconds overall;
    bool chunks;
    Kind want;
    bool in_body;
  };
  std::vector<Case> cases = {
      {"no answer", [&](Socket& s) { stall(s, ""); }, 0ms, false, Kind::kHeadTimeout, false},
      {"a head in pieces that stalls", [&](Socket& s) { stall(s, "HTTP/1.1 200 OK\r\n"); }, 0ms,
       false, Kind::kHeadTimeout, false},
      {"the body stalls",
       [&](Socket& s) { stall(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); }, 0ms, false,
       Kind::kBodyTimeout, true},
      {"the body stalls, read in chunks",
       [&](Socket& s) { stall(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); }, 0ms, true,
       Kind::kBodyTimeout, true},
      {"the body trickles past the overall limit",
       [](Socket& s) {
         if (!RawPeer::read_request(s)) return;
         RawPeer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         error_code ec;
         while (!ec) {
           asio::write(s, asio::buffer("x", 1), ec);
           std::this_thread::sleep_for(10ms);
         }
       },
       400ms, true, Kind::kTimeout, true},
  };
  for (auto& cs : cases) {
    RawPeer peer(cs.peer);
    ClientOptions o;
    o.head_timeout = 150ms;
    o.body_pause_timeout = 150ms;
    o.timeout = cs.overall;
    auto c = client(o);
    auto out = run(c, get(peer.url()), {}, cs.chunks);
    EXPECT_EQ(out.error, cs.want) << cs.name;
    EXPECT_EQ(out.in_body, cs.in_body) << cs.name;
    EXPECT_EQ(c.idle_connections(), 0u) << cs.name;
  }
}

// The limit until the answer's head counts from the start of the request, connecting included,
// and ends with the final answer's head: interim answers do not end it, and a body slower than
// it is not held to it.
TEST_F(ClientExchangeTest, TheLimitUntilTheHeadCountsConnectingAndEndsWithTheHead) {
  const auto stall = [](Socket& s, std::string_view sent) {
    if (!RawPeer::read_request(s)) return;
    RawPeer::send(s, sent);
    RawPeer::wait_for_close(s);
  };
  const auto trickle = [](Socket& s) {
    if (!RawPeer::read_request(s)) return;
    RawPeer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    for (char c : std::string_view("body")) {
      std::this_thread::sleep_for(120ms);
      RawPeer::send(s, std::string(1, c));
    }
  };
  struct Case {
    const char* name;
    std::function<void(Socket&)> peer;
    bool chunks;
    std::optional<Kind> want;
  };
  std::vector<Case> cases = {
      {"no answer", [&](Socket& s) { stall(s, ""); }, false, Kind::kHeadTimeout},
      {"interim answers, then nothing",
       [&](Socket& s) { stall(s, "HTTP/1.1 100 Continue\r\n\r\n"); }, false, Kind::kHeadTimeout},
      {"a slow body read whole", trickle, false, std::nullopt},
      {"a slow body read in chunks", trickle, true, std::nullopt},
  };
  RequestOptions limited;
  limited.until_head_timeout = 300ms;
  for (auto& cs : cases) {
    RawPeer peer(cs.peer);
    auto out = run(client(), get(peer.url()), limited, cs.chunks);
    EXPECT_EQ(out.error, cs.want) << cs.name;
    if (!cs.want) EXPECT_EQ(out.body, "body") << cs.name;
  }

  // A connection attempt nobody answers (a listener whose queue is full) uses up the limit long
  // before the connect limit.
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx);
  listener.open(asio::ip::tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  asio::ip::tcp::socket filler(ctx);
  filler.connect(listener.local_endpoint());
  ClientOptions o;
  o.connect_timeout = 30s;
  auto out = run(client(o),
                 get("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/"),
                 limited);
  EXPECT_EQ(out.error, Kind::kHeadTimeout);
}

// Interim answers (1xx but 101) are passed over; the final answer is the caller's.
TEST_F(ClientExchangeTest, PassesOverInterimAnswers) {
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string kHints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  std::string many;
  for (int i = 0; i < 17; ++i) many += kContinue;
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::optional<Kind> error;
    unsigned status;
    std::string body;
    std::size_t pooled;
  };
  std::vector<Case> cases = {
      {"100 then 200", {kContinue, std::string(kOk)}, std::nullopt, 200, "ok", 1},
      {"103 then 200 in one piece", {kHints + std::string(kOk)}, std::nullopt, 200, "ok", 1},
      {"several", {kContinue, kHints, kHints + std::string(kOk)}, std::nullopt, 200, "ok", 1},
      {"101 is final and its connection is not reused",
       {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n"},
       std::nullopt,
       101,
       "",
       0},
      {"endless interim answers", {many + std::string(kOk)}, Kind::kReceive, 0, "", 0},
  };
  for (const auto& cs : cases) {
    RawPeer peer([&](Socket& s) {
      if (!RawPeer::read_request(s)) return;
      for (const auto& w : cs.writes) RawPeer::send(s, w);
      RawPeer::wait_for_close(s);
    });
    auto c = client();
    auto out = run(c, get(peer.url()));
    EXPECT_EQ(out.error, cs.error) << cs.name;
    EXPECT_EQ(out.status, cs.status) << cs.name;
    EXPECT_EQ(out.body, cs.body) << cs.name;
    EXPECT_EQ(c.idle_connections(), cs.pooled) << cs.name;
  }
}

// A body read whole stops at the limit: an announced length past it is refused before any body
// byte is read, other framings when the first byte past it arrives. Chunk by chunk the caller
// keeps nothing, so no limit applies.
TEST_F(ClientExchangeTest, LimitsABodyReadWhole) {
  struct Case {
    const char* name;
    std::string answer;  // the head, and the body when it is sent
    bool chunks;
    std::optional<Kind> error;
  };
  const std::string ten = "0123456789";
  std::vector<Case> cases = {
      {"announced past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false,
       Kind::kBodyTooLarge},
      {"chunked past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
       false, Kind::kBodyTooLarge},
      {"ended by the close, past the limit", "HTTP/1.1 200 OK\r\n\r\n" + ten + "X", false,
       Kind::kBodyTooLarge},
      {"announced, at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, false,
       std::nullopt},
      {"chunked, at the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       false, std::nullopt},
      {"chunk by chunk", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + ten + "X", true,
       std::nullopt},
  };
  for (const auto& cs : cases) {
    RawPeer peer([&](Socket& s) {
      if (!RawPeer::read_request(s)) return;
      RawPeer::send(s, cs.answer);
      // A body ended by the close ends here; the others wait for the client.
      if (cs.answer.find("ength") != std::string::npos) RawPeer::wait_for_close(s);
    });
    auto c = client();
    RequestOptions o;
    o.body_limit = 10;
    o.body_pause_timeout = 5s;
    auto out = run(c, get(peer.url()), o, cs.chunks);
    EXPECT_EQ(out.error, cs.error) << cs.name;
    if (!cs.error) {
      EXPECT_EQ(out.body.size(), cs.chunks ? 11u : 10u) << cs.name;
    }
  }
}

// The head is written as text without a Beast message: byte for byte what the message the
// client built before would have serialized to (the caller's fields in order, names as given,
// framing fields dropped, then Host and the Content-Length that prepare_payload sets).
TEST_F(ClientExchangeTest, WritesTheHeadAsTheBeastMessageWould) {
  struct Case {
    const char* name;
    bhttp::verb method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<std::pair<std::string, std::string>> mixed = {
      {"Authorization", "Bearer sk"},     {"content-type", "application/json"},
      {"Host", "elsewhere.example"},      {"X-Repeated", "1"},
      {"connection", "close"},            {"Transfer-Encoding", "chunked"},
      {"x-repeated", "2"},                {"TE", "trailers"},
      {"Content-Length", "999"},          {"X-Empty", ""},
      {"Keep-Alive", "timeout=5"},        {"Upgrade", "h2c"},
      {"Proxy-Connection", "keep-alive"}, {"Trailer", "x"},
      {"x-tab", "a\tb"},
  };
  const std::vector<Case> cases = {
      {"GET without fields", bhttp::verb::get, "", {}},
      {"GET with fields", bhttp::verb::get, "", mixed},
      {"POST with a body", bhttp::verb::post, R"({"model":"m"})", mixed},
      {"POST without a body", bhttp::verb::post, "", mixed},
      {"PUT without a body", bhttp::verb::put, "", {}},
      {"OPTIONS without a body", bhttp::verb::options, "", {}},
      {"DELETE without a body", bhttp::verb::delete_, "", {}},
      {"DELETE with a body", bhttp::verb::delete_, "x", {}},
      {"PATCH with a body", bhttp::verb::patch, "patch", mixed},
  };
  std::mutex mu;
  std::vector<std::string> seen;
  RawPeer peer([&](Socket& s) {
    while (auto req = RawPeer::read_request(s)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(*req);
      }
      RawPeer::send(s, kOk);
    }
  });
  auto c = client();
  for (const Case& cs : cases) {
    ClientRequest r;
    r.method = cs.method;
    r.url = peer.url("/v1/x?y=1");
    r.body = cs.body;
    for (const auto& [k, v] : cs.fields) r.headers.insert(k, v);

    bhttp::request<bhttp::string_body> want;
    static_cast<bhttp::fields&>(want) = r.headers;
    for (auto it = want.begin(); it != want.end();) {
      switch (it->name()) {
        case bhttp::field::host:
        case bhttp::field::content_length:
        case bhttp::field::transfer_encoding:
        case bhttp::field::connection:
        case bhttp::field::keep_alive:
        case bhttp::field::proxy_connection:
        case bhttp::field::te:
        case bhttp::field::trailer:
        case bhttp::field::upgrade:
          it = want.erase(it);
          break;
        default:
          ++it;
      }
    }
    want.method(cs.method);
    want.target("/v1/x?y=1");
    want.version(11);
    want.set(bhttp::field::host, peer.url().substr(7, peer.url().size() - 8));
    want.body() = cs.body;
    want.prepare_payload();
    want.keep_alive(true);
    std::string wire;
    append_head(wire, want);
    wire += cs.body;

    EXPECT_EQ(run(c, std::move(r)).status, 200u) << cs.name;
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty()) << cs.name;
    EXPECT_EQ(seen.back(), wire) << cs.name;
  }
}

}  // namespace
}  // namespace quillbeck::http
