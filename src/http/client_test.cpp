/*
 * Runs the HTTP client end to end on loopback against three kinds of peer: the project's own
 * server with a small set of routes, a raw socket peer, and nginx with and without TLS. A test
 * sends a request from a blocking helper, which turns the outcome into one string of status and
 * body or error text, and then often reads the client's idle connection count to see whether the
 * connection was kept. The routes report back what the server saw, such as header fields or the
 * client's port, so that the client's behaviour can be read from the answer. Handlers that wait
 * put their timers in a global list, which the fixture has to release before it waits for the
 * server to finish.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/one_thread.hpp"
#include "core/text.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/strand.hpp"
#include "http/test_util.hpp"
#include "http/url.hpp"

namespace quillbeck::http {
namespace {

using testing::IoThreads;
using testing::Nginx;
using testing::TempDir;

// Handlers that wait until the test ends register their timers here, so that the fixture can
// release them before it waits for the server to drain.
struct Waiting {
  // Handlers add timers on the I/O threads while the test's thread walks the list.
  std::mutex mu;
  // Weak, so that the list does not keep a timer alive once its handler has ended. Entries are not
  // removed: those of earlier requests stay and fail to lock.
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  // The cancel is posted to the timer's own executor instead of being called from the test's
  // thread, since a timer must not be used from two threads at once. The posted lambda owns a
  // reference, so the timer lasts until the cancel has run even if its handler ends first.
  void release_all() {
    std::lock_guard lock(mu);
    for (auto& w : timers) {
      if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }
};
// Global because the route lambdas capture nothing; tests in this binary share it.
Waiting g_waiting;

// The status decides what a following client does next: after 303 it turns a POST into a GET.
Response redirect(bhttp::status status, std::string_view location) {
  Response r(status);
  EXPECT_TRUE(r.set(bhttp::field::location, location));
  return r;
}

// Builds the routes for both the TCP fixture and the Unix socket test. The router is moved into
// the handler at the end, so routes have to be added before that.
Handler make_app() {
  Router r;
  r.get("/hello", [](Request&) -> Task<Response> {
    co_return Response::text(bhttp::status::ok, "hello");
  });
  // Answers "tag|body": x-tag "t1" with body "bb" gives "t1|bb". A body that could not be read
  // puts its error text there instead, so the caller's comparison fails with the reason in view.
  r.post("/echo", [](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    std::string out(req.header("x-tag"));
    out += "|";
    out += body ? std::string(*body) : body.error().to_string();
    co_return Response::text(bhttp::status::ok, out);
  });
  // Returns the fields as they reached the server, one "Name: value" a line; the redirect tests
  // search this text for what was sent or dropped.
  r.get("/headers", [](Request& req) -> Task<Response> {
    std::string out;
    for (const auto& f : req.headers()) {
      out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    }
    co_return Response::text(bhttp::status::ok, out);
  });
  // The remote port is the client's local port, so two equal answers mean that both requests came
  // over one connection. A Unix socket has no such address.
  r.get("/peer", [](Request& req) -> Task<Response> {
    const auto& c = req.connection();
    co_return Response::text(bhttp::status::ok,
                             c.remote ? std::to_string(c.remote->port()) : std::string("unix"));
  });
  r.get("/stream", [](Request&) -> Task<Response> {
    co_return Response::streaming(bhttp::status::ok, [](BodyWriter& w) -> Task<void> {
      for (const char* part : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) {
        if (!co_await w.write(part)) co_return;
      }
    });
  });
  // Holds back the answer's head, so a limit or a cancellation strikes while send() is still
  // waiting. The timer is registered before the wait starts, otherwise the fixture could not reach
  // it.
  r.get("/never", [](Request&) -> Task<Response> {
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  std::chrono::hours(1));
    {
      std::lock_guard lock(g_waiting.mu);
      g_waiting.timers.push_back(t);
    }
    // The tuple form hands the cancellation over as an error code rather than an exception, so a
    // released handler goes on to a normal answer and its session can end.
    auto [ec] = co_await t->async_wait(use_tuple);
    co_return Response::empty(bhttp::status::ok);
  });
  r.get("/stall-body", [](Request&) -> Task<Response> {
    co_return Response::streaming(bhttp::status::ok, [](BodyWriter& w) -> Task<void> {
      // This first piece lets send() succeed; the wait after it leaves the body open, so that the
      // expiry or cancellation falls into the reading of the body.
      co_await w.write("head");
      co_await w.wait_client_gone();
    });
  });
  r.get("/redirect",
        [](Request&) -> Task<Response> { co_return redirect(bhttp::status::found, "/hello"); });
  r.post("/see-other", [](Request&) -> Task<Response> {
    co_return redirect(bhttp::status::see_other, "/headers");
  });
  // Redirects to wherever the "to" query field says; if it is given twice the last one counts, and
  // without it the location is empty.
  r.get("/bounce", [](Request& req) -> Task<Response> {
    std::string to;
    for (auto& [k, v] : parse_form(req.query())) {
      if (k == "to") to = v;
    }
    co_return redirect(bhttp::status::temporary_redirect, to);
  });
  // Points at itself, so the client's own redirect limit is what ends the chain.
  r.get("/loop",
        [](Request&) -> Task<Response> { co_return redirect(bhttp::status::found, "/loop"); });
  return std::move(r).handler();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(io_.executor(), make_app());
    port_ = testing::serve_on_loopback(*server_, io_.executor());
    ASSERT_NE(port_, 0);
  }
  // The order matters: join() waits for the server to drain, and a handler of /never would hold
  // that up for an hour if its timer were not cancelled first.
  void TearDown() override {
    g_waiting.release_all();
    server_->stop();
    io_.run(server_->join());
  }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Client client(ClientOptions o = {}) { return Client::make(io_.executor(), std::move(o)).value(); }

  // Runs a caller's task, on a strand of the client's executor (as a server session does) when
  // on_strand_ is set.
  template <class T>
  T run_caller(Task<T> task) {
    // Without a strand the task runs directly on the context. Otherwise a new strand is made for
    // the call, and awaiting the inner spawn passes the result back to the outer task that
    // io_.run() blocks on.
    if (!on_strand_) return io_.run(std::move(task));
    return io_.run([](asio::any_io_executor ex, Task<T> t) -> Task<T> {
      co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(t), asio::use_awaitable);
    }(io_.executor(), std::move(task)));
  }

  // Sends and reads the whole body; "status body" or the error text.
  std::string fetch(Client& c, ClientRequest req, RequestOptions opts = {}) {
    // The client goes into the coroutine as a copy that shares its pool with the caller's, which
    // is why tests can look at idle_connections() on their own object afterwards.
    return run_caller([](Client c, ClientRequest req, RequestOptions opts) -> Task<std::string> {
      auto r = co_await c.send(std::move(req), std::move(opts));
      // The two prefixes keep apart a failure before the answer's head ("error: ") and one while
      // the body is read ("body error: ").
      if (!r) co_return "error: " + r.error().to_string();
      auto body = co_await r->body();
      if (!body) co_return "body error: " + body.error().to_string();
      co_return std::to_string(r->status()) + " " + *body;
    }(c, std::move(req), std::move(opts)));
  }
  ClientRequest get(std::string u) {
    ClientRequest r;
    r.url = std::move(u);
    return r;
  }

  // Declared before the server so that it is destroyed after it: the server uses this executor.
  IoThreads io_{2};
  std::optional<Server> server_;
  unsigned short port_ = 0;
  // Read by run_caller(); stays false unless a parameterised fixture sets it.
  bool on_strand_ = false;
};

// The tests below run both from a plain task and from a task on a strand.
class ClientCallerTest : public ClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    on_strand_ = GetParam();
    ClientTest::SetUp();
  }
};
// Names the two runs, so a failure shows as "Plain" (false) or "OnStrand" (true).
INSTANTIATE_TEST_SUITE_P(Callers, ClientCallerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnStrand" : "Plain"; });

TEST_P(ClientCallerTest, SendsRequestsAndReusesConnections) {
  auto c = client();
  EXPECT_EQ(fetch(c, get(url("/hello"))), "200 hello");
  ClientRequest post;
  post.method = bhttp::verb::post;
  post.url = url("/echo");
  post.body = std::string(300000, 'b');
  post.headers.set("x-tag", "t1");
  // If this 3 went out, the server would take three bytes as the body and the echo below would
  // come back short.
  post.headers.set(bhttp::field::content_length, "3");  // the client frames the body itself
  post.headers.set(bhttp::field::host, "elsewhere");
  EXPECT_EQ(fetch(c, post), "200 t1|" + std::string(300000, 'b'));
  // The two requests ran one after the other, so the second took the first one's connection from
  // the pool and put it back.
  EXPECT_EQ(c.idle_connections(), 1u);
  std::string first = fetch(c, get(url("/peer")));
  std::string second = fetch(c, get(url("/peer")));
  EXPECT_EQ(first, second);  // same local port: one connection
  // An empty body leaves just the status and the separating space.
  EXPECT_EQ(fetch(c, get(url("/nope"))), "404 ");
  // HEAD gets no body even though the route's body has a length.
  ClientRequest head = get(url("/hello"));
  head.method = bhttp::verb::head;
  EXPECT_EQ(fetch(c, head), "200 ");
  // Shows that the connection is still in step after HEAD: a client that took the announced length
  // for a coming body would have waited for bytes that are not sent.
  EXPECT_EQ(fetch(c, get(url("/hello"))), "200 hello");
}

// Nothing is sent when a header or the request target could end a line early or split the
// request: the error comes before any connection is made.
TEST_F(ClientTest, RefusesHeadersAndTargetsThatWouldSplitTheRequest) {
  using Kind = ClientError::Kind;
  TempDir dir;
  ClientOptions via_socket;
  // Nobody listens at this path, so a client that tried to connect before checking the target
  // would report a connect error instead of the wanted kind.
  via_socket.unix_socket = (dir.path() / "absent.sock").string();
  struct Case {
    const char* name;
    bool via_unix;
    std::string target;
    std::string header;  // value of x-test
    Kind want;
  };
  // The strings with a NUL are built with an explicit length, 3 for "a", NUL, "b"; from the bare
  // literal they would stop at the NUL and hold nothing to refuse.
  std::vector<Case> cases = {
      {"CR LF in a header value", false, "/hello", "a\r\nx-injected: 1", Kind::kInvalidRequest},
      {"NUL in a header value", false, "/hello", std::string("a\0b", 3), Kind::kInvalidRequest},
      {"CR LF in a socket target", true, "/a\r\nx-injected: 1", "", Kind::kInvalidRequest},
      {"NUL in a socket target", true, std::string("/a\0b", 4), "", Kind::kInvalidRequest},
      {"space in a socket target", true, "/a HTTP/1.0", "", Kind::kInvalidRequest},
      {"escaped CR LF in a host", false, "http://a%0d%0ax-injected:1/", "", Kind::kInvalidUrl},
  };
  for (const auto& cs : cases) {
    auto c = client(cs.via_unix ? via_socket : ClientOptions{});
    // Socket targets and absolute URLs are used untouched; the other cases get the test server's
    // address in front, so that the header is the one thing wrong with them.
    const bool as_is = cs.via_unix || cs.target.starts_with("http:");
    ClientRequest r = get(as_is ? cs.target : url(cs.target));
    if (!cs.header.empty()) r.headers.set("x-test", cs.header);
    // An answer yields no kind at all, which differs from each wanted kind, so a request that got
    // through fails the case.
    auto kind = io_.run([](Client c, ClientRequest r) -> Task<std::optional<Kind>> {
      auto answer = co_await c.send(std::move(r));
      if (answer) co_return std::nullopt;
      co_return answer.error().kind;
    }(c, std::move(r)));
    EXPECT_EQ(kind, cs.want) << cs.name;
  }
}

TEST_P(ClientCallerTest, ReadsABodyChunkByChunk) {
  auto c = client();
  auto chunks = run_caller([](Client c, std::string u) -> Task<std::vector<std::string>> {
    ClientRequest req;
    req.url = u;
    auto r = co_await c.send(std::move(req));
    std::vector<std::string> out;
    if (!r) co_return out;
    for (;;) {
      auto chunk = co_await r->next_chunk();
      // Two levels: an empty outer value is an error, an empty inner one the end of the body. An
      // error also ends the loop, and the text gathered so far then fails the comparison.
      if (!chunk || !*chunk) break;
      out.emplace_back(**chunk);
    }
    co_return out;
  }(c, url("/stream")));
  std::string all;
  // The pieces are joined because their borders need not match the server's writes: the three
  // events may arrive as one chunk or as several.
  for (auto& s : chunks) all += s;
  EXPECT_EQ(all, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_GE(chunks.size(), 1u);
  // Having read up to the end of the body, the client can keep the connection.
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST_P(ClientCallerTest, DeadlinesAndCancellation) {
  struct Case {
    const char* name;
    std::string path;
    ClientOptions options;
    bool cancel;
    std::string want_prefix;
  };
  ClientOptions short_timeout;
  short_timeout.timeout = std::chrono::milliseconds(200);
  ClientOptions no_timeout;
  // Zero switches the overall limit off, so in the cancel cases the token is what ends the
  // request.
  no_timeout.timeout = std::chrono::milliseconds(0);
  std::vector<Case> cases = {
      {"answer head never comes", "/never", short_timeout, false, "error: request timed out"},
      {"body stalls", "/stall-body", short_timeout, false, "body error: request timed out"},
      {"cancelled while waiting", "/never", no_timeout, true, "error: request cancelled"},
      {"cancelled during the body", "/stall-body", no_timeout, true, "body error: request cancelled"},
  };
  for (auto& c : cases) {
    auto cl = client(c.options);
    RequestOptions ro;
    if (c.cancel) {
      core::CancellationToken token;
      // The request's token and the one given to the cancelling task are copies that share one
      // state, so cancel() on either reaches the request.
      ro.cancel = token;
      auto ex = io_.executor();
      // Cancel from another task once the request is under way.
      auto later = [](core::CancellationToken token, asio::any_io_executor ex) -> Task<void> {
        asio::steady_timer t(ex, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        token.cancel();
      };
      // The task is detached and outlives this block. Token and executor are therefore passed as
      // parameters, which are kept in the coroutine's frame, and not captured by the lambda, which
      // is gone by then.
      asio::co_spawn(ex, later(token, ex), asio::detached);
    }
    // rfind with start 0 can match at the very beginning alone, so it tests for a prefix without
    // searching the rest.
    EXPECT_EQ(fetch(cl, get(url(c.path)), ro).rfind(c.want_prefix, 0), 0u) << c.name;
    // A connection given up in mid-exchange must not be pooled: the rest of the old answer could
    // still arrive and be taken for the next one.
    EXPECT_EQ(cl.idle_connections(), 0u) << c.name;
  }
}

// A request that ends before its token fires leaves nothing behind that the token can reach: the
// token's watcher is stopped and a later cancel() is harmless.
TEST_P(ClientCallerTest, RequestsEndingBeforeTheirTokenFires) {
  auto c = client();
  core::CancellationToken token;
  // One token serves all rounds, so watchers left behind by finished requests would pile up on it
  // and be woken by the cancel() after the loop.
  for (int i = 0; i < 200; ++i) {
    RequestOptions ro;
    ro.cancel = token;
    ASSERT_EQ(fetch(c, get(url("/hello")), ro), "200 hello") << i;
  }
  token.cancel();
  RequestOptions ro;
  ro.cancel = token;
  // A token that has already fired ends the request even though the pool holds a connection ready
  // for it.
  EXPECT_EQ(fetch(c, get(url("/hello")), ro), "error: request cancelled");
}

// A handler of another server forwarding with the client, as the proxy does: the exchange runs
// on the session's own strand, whole answers and streamed ones alike. On a context that one
// thread runs, that strand is the context's own executor.
class ClientRelayTest : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientRelayTest, ForwardsFromInsideAServerSession) {
  const bool one_thread = GetParam();
  IoThreads one(1);
  // Marked before the relay server is made, because its sessions are expected to run on the
  // context's own executor and not on a strand object.
  if (one_thread) core::mark_run_by_one_thread(one.context());
  IoThreads& relay_io = one_thread ? one : io_;
  // Made with the fixture's executor, though its exchanges run wherever the relay's handler awaits
  // them.
  auto upstream = client();
  Router r;
  // Holds references to relay_io and the fixture, so the relay has to be joined before this test
  // returns.
  r.get("/relay/{what}", [&relay_io, one_thread, this,
                          upstream](Request& req) -> Task<Response> {
    const auto here = co_await asio::this_coro::executor;
    // The target lookup yields a pointer if the executor is the plain context executor and null if
    // it is a strand wrapped around it. So with one thread a pointer is wanted, and on the shared
    // context null.
    const bool on_session_strand =
        is_strand_over(here, relay_io.executor()) &&
        (here.target<asio::io_context::executor_type>() != nullptr) == one_thread;
    // Captures are const inside a lambda that is not mutable, so the handler sends through a copy
    // of its own, which still uses the common pool.
    auto c = upstream;
    auto answer = co_await c.send(get(url("/" + std::string(req.param("what").value_or("")))));
    if (!answer) co_return Response::text(bhttp::status::bad_gateway, answer.error().to_string());
    std::string body;
    for (;;) {
      auto chunk = co_await answer->next_chunk();
      if (!chunk) co_return Response::text(bhttp::status::bad_gateway, chunk.error().to_string());
      if (!*chunk) break;
      body += **chunk;
    }
    co_return Response::text(bhttp::status::ok,
                             (on_session_strand ? "strand|" : "elsewhere|") + body);
  });
  Server relay(relay_io.executor(), std::move(r).handler());
  auto acc = bind_tcp(relay_io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(acc);
  // Read now, because the acceptor is moved into serve() next.
  const auto relay_port = acc->local_endpoint().port();
  asio::co_spawn(relay_io.executor(), relay.serve(std::move(*acc)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});
  auto c = client();
  const std::string base = "http://127.0.0.1:" + std::to_string(relay_port) + "/relay/";
  // The "strand|" in front is the handler's own check of its executor, carried back in the answer.
  EXPECT_EQ(fetch(c, get(base + "hello")), "200 strand|hello");
  EXPECT_EQ(fetch(c, get(base + "stream")), "200 strand|data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // Both relayed exchanges ran on the relay's context, so one upstream connection served the two
  // in turn.
  EXPECT_EQ(upstream.idle_connections(), 1u);
  // Stop, then wait: the sessions use the router, the client and the context declared above, which
  // go away when the test ends.
  relay.stop();
  relay_io.run(relay.join());
}

INSTANTIATE_TEST_SUITE_P(Contexts, ClientRelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneThread" : "Shared"; });

// A kept-alive connection is reused only by exchanges running on the context it was made on, so
// that its I/O stays on that context's thread: callers on two contexts keep one connection each.
TEST_F(ClientTest, PooledConnectionsStayWithTheirContext) {
  IoThreads other(1);
  auto c = client();
  // Returns the client's local port as the server saw it, for an exchange run on the given
  // context.
  auto peer_from = [&](IoThreads& io) {
    return io.run([](Client c, ClientRequest req) -> Task<std::string> {
      auto r = co_await c.send(std::move(req));
      if (!r) co_return "error: " + r.error().to_string();
      auto body = co_await r->body();
      co_return body ? *body : body.error().to_string();
    }(c, get(url("/peer"))));
  };
  const std::string here = peer_from(io_);
  const std::string there = peer_from(other);
  // Both connections are open at the same time, so their ports must differ; an equal port would
  // mean the second context had taken over the first one's connection.
  EXPECT_NE(here, there);
  // Asked in the opposite order to the first round: a pool that handed out the latest connection
  // regardless of context would pass here but fail on the next line.
  EXPECT_EQ(peer_from(other), there);
  EXPECT_EQ(peer_from(io_), here);
  EXPECT_EQ(c.idle_connections(), 2u);
}

TEST_F(ClientTest, ConnectionAndUrlFailures) {
  auto c = client();
  // A port with no listener, so that connecting to it is refused.
  unsigned short closed = testing::free_port();
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  // Just the beginnings are compared, since the text after them can come from the system. The
  // .invalid domain is reserved and does not resolve.
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "error: connect failed: "},
      {"ftp://127.0.0.1/", "error: invalid URL: unsupported URL scheme"},
      {"not a url", "error: invalid URL: "},
      {"http:///path", "error: invalid URL: "},
      {"http://name.invalid/", "error: name resolution failed: "},
  };
  for (const auto& cs : cases) {
    // The second fetch is evaluated when the check fails and not otherwise, so the text shown
    // comes from a repeated request.
    EXPECT_EQ(fetch(c, get(cs.url)).rfind(cs.want_prefix, 0), 0u) << cs.url << " -> " << fetch(c, get(cs.url));
  }
}

TEST_P(ClientCallerTest, RedirectsOnlyWhenAsked) {
  auto plain = client();
  // Following is off by default: the redirect itself is the caller's answer.
  EXPECT_EQ(fetch(plain, get(url("/redirect"))), "302 ");
  ClientOptions follow;
  follow.max_redirects = 3;
  auto c = client(follow);
  EXPECT_EQ(fetch(c, get(url("/redirect"))), "200 hello");
  EXPECT_EQ(fetch(c, get(url("/loop"))), "error: redirect failed: too many redirects");
  ClientRequest post;
  post.method = bhttp::verb::post;
  post.url = url("/see-other");
  post.body = "x";
  std::string out = fetch(c, post);  // 303 turns into a GET without body
  // The /headers route is registered for GET alone, so a client that repeated the POST would not
  // see 200 here.
  EXPECT_EQ(out.rfind("200 ", 0), 0u) << out;
  EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
}

// Credentials follow a redirect within the origin and are dropped on the way to another one
// (127.0.0.1 and localhost are two origins of the same server).
TEST_F(ClientTest, RedirectsDropCredentialsOnTheWayToAnotherOrigin) {
  ClientOptions follow;
  // One hop is all a case needs: from /bounce to /headers.
  follow.max_redirects = 1;
  auto c = client(follow);
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    std::string to;
    bool keeps;
  };
  std::vector<Case> cases = {
      {"same origin, relative", "/headers", true},
      {"same origin, absolute", "http://127.0.0.1:" + port + "/headers", true},
      {"another host", "http://localhost:" + port + "/headers", false},
  };
  for (const auto& cs : cases) {
    // Encoded so that the target, with its colons and slashes, travels as one form value.
    ClientRequest r = get(url("/bounce?to=" + percent_encode(cs.to)));
    r.headers.set(bhttp::field::authorization, "Bearer secret");
    r.headers.set(bhttp::field::cookie, "s=secret");
    r.headers.set("x-api-key", "secret");
    r.headers.set("x-other", "kept");
    // Lowered because field names may come in any case, while the searches below are for
    // lower-case names.
    const std::string out = core::ascii_lower(fetch(c, r));
    ASSERT_EQ(out.rfind("200 ", 0), 0u) << cs.name << ": " << out;
    // An ordinary field has to survive the change of origin, so dropping all headers would not
    // pass.
    EXPECT_NE(out.find("x-other: kept"), std::string::npos) << cs.name;
    for (const char* h : {"authorization: ", "cookie: ", "x-api-key: "}) {
      // Presence is compared with the expectation: for another host the search must find nothing,
      // for the same origin it must find the field.
      EXPECT_EQ(out.find(h) != std::string::npos, cs.keeps) << cs.name << ": " << h;
    }
  }
}

// An answer whose head arrives in pieces and whose body has no length (it ends with the close)
// is read whole, and its connection is not pooled.
TEST_P(ClientCallerTest, ReadsAnAnswerInPiecesEndedByTheClose) {
  testing::RawPeer peer([](testing::RawPeer::Socket& s) {
    if (!testing::RawPeer::read_request(s)) return;
    error_code ec;
    // Without this the system may hold back small writes and join them, and the head would no
    // longer arrive in pieces.
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst part, second part";
    // Six bytes at a time, so the first piece is "HTTP/1" and the status line is cut in the
    // middle; substr shortens the last piece to what is left.
    for (std::size_t i = 0; i < answer.size(); i += 6) {
      testing::RawPeer::send(s, answer.substr(i, 6));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto c = client();
  EXPECT_EQ(fetch(c, get(peer.url())), "200 first part, second part");
  // The close was the end of the body, so there is nothing left to reuse.
  EXPECT_EQ(c.idle_connections(), 0u);
}

TEST(ClientUnix, TalksHttpOverAUnixSocket) {
  IoThreads io(2);
  TempDir dir;
  std::string path = (dir.path() / "c.sock").string();
  Server server(io.executor(), make_app());
  auto acc = bind_unix(io.executor(), path);
  ASSERT_TRUE(acc);
  asio::co_spawn(io.executor(), server.serve(std::move(*acc)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});
  ClientOptions o;
  o.unix_socket = path;
  auto c = Client::make(io.executor(), o).value();
  auto run = [&](std::string u) {
    return io.run([](Client c, std::string u) -> Task<std::string> {
      ClientRequest req;
      req.url = u;
      auto r = co_await c.send(std::move(req));
      if (!r) co_return r.error().to_string();
      auto b = co_await r->body();
      co_return b ? *b : b.error().to_string();
    }(c, u));
  };
  // With a socket set, a bare path is enough as the URL.
  EXPECT_EQ(run("/peer"), "unix");
  // A full URL works as well: its path is requested, while the connection still goes to the
  // socket.
  EXPECT_EQ(run("http://localhost/hello"), "hello");
  // Both forms of URL shared one connection.
  EXPECT_EQ(c.idle_connections(), 1u);
  server.stop();
  io.run(server.join());
}

// Against nginx on loopback, plain and TLS.
class ClientNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running with no server behind the ports.
    if (!testing::have_tool("nginx") || !testing::have_tool("openssl")) GTEST_SKIP() << "nginx/openssl missing";
    auto good = testing::make_test_cert(certs_.path());
    std::filesystem::create_directories(certs_.path() / "wrong");
    auto wrong_dir = certs_.path() / "wrong";
    // A second self-signed certificate, issued for another name and unrelated to cert_, for the
    // server that a checking client has to refuse.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=wrong.example "
                      "-addext subjectAltName=DNS:wrong.example -keyout " +
                      (wrong_dir / "key.pem").string() + " -out " + (wrong_dir / "cert.pem").string() +
                      " >/dev/null 2>&1";
    ASSERT_TRUE(good);
    ASSERT_EQ(testing::run_command(cmd).status, 0);
    // The server's certificate also serves as the CA file of the clients that should accept it.
    cert_ = good->cert.string();
    plain_ = testing::free_port();
    tls_ = testing::free_port();
    wrong_ = testing::free_port();
    std::string conf =
        "server { listen 127.0.0.1:" + std::to_string(plain_) +
        "; location / { return 200 'nginx-ok'; } location /big { return 200 '" +
        std::string(3000, 'z') + "'; } }\n"
        "server { listen 127.0.0.1:" + std::to_string(tls_) + " ssl; ssl_certificate " + cert_ +
        "; ssl_certificate_key " + good->key.string() + "; location / { return 200 'tls-ok'; } }\n"
        "server { listen 127.0.0.1:" + std::to_string(wrong_) + " ssl; ssl_certificate " +
        (wrong_dir / "cert.pem").string() + "; ssl_certificate_key " +
        (wrong_dir / "key.pem").string() + "; location / { return 200 'wrong-ok'; } }\n";
    nginx_.emplace(conf);
    // Starting nginx does not mean that it listens yet; without these waits the first case could
    // be refused.
    ASSERT_TRUE(testing::wait_for_port(plain_));
    ASSERT_TRUE(testing::wait_for_port(tls_));
    ASSERT_TRUE(testing::wait_for_port(wrong_));
  }

  // A client that cannot even be built gives "make: " and the reason, apart from errors of the
  // exchange.
  std::string fetch(ClientOptions o, std::string u) {
    auto c = Client::make(io_.executor(), std::move(o));
    if (!c) return "make: " + c.error().to_string();
    return io_.run([](Client c, std::string u) -> Task<std::string> {
      ClientRequest req;
      req.url = u;
      std::string out;
      for (int i = 0; i < 2; ++i) {  // twice: the second goes over the pooled connection
        // The request is copied, not moved, since the loop sends it again.
        auto r = co_await c.send(req);
        if (!r) co_return r.error().to_string();
        auto b = co_await r->body();
        if (!b) co_return b.error().to_string();
        out = std::to_string(r->status()) + " " + *b;
      }
      // One idle connection after two requests means that the second reused the first one's; two,
      // or none, fail the case.
      if (c.idle_connections() != 1) co_return "not pooled";
      co_return out;
    }(*c, u));
  }

  IoThreads io_{2};
  TempDir certs_;
  std::string cert_;
  unsigned short plain_ = 0, tls_ = 0, wrong_ = 0;
  // Declared last and so destroyed first, while the certificate directory its configuration points
  // to still exists.
  std::optional<Nginx> nginx_;
};

TEST_F(ClientNginxTest, PlainAndTls) {
  ClientOptions trusted;
  trusted.ca_file = cert_;
  ClientOptions unchecked;
  unchecked.verify_tls = false;
  ClientOptions missing_ca;
  missing_ca.ca_file = (certs_.path() / "absent.pem").string();
  auto p = std::to_string(plain_), t = std::to_string(tls_), w = std::to_string(wrong_);
  struct Case {
    const char* name;
    ClientOptions options;
    std::string url;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"plain", {}, "http://127.0.0.1:" + p + "/", "200 nginx-ok"},
      {"plain, larger body", {}, "http://127.0.0.1:" + p + "/big", "200 " + std::string(3000, 'z')},
      {"tls by name", trusted, "https://localhost:" + t + "/", "200 tls-ok"},
      {"tls by address", trusted, "https://127.0.0.1:" + t + "/", "200 tls-ok"},
      {"untrusted certificate", {}, "https://localhost:" + t + "/",
       "TLS handshake failed: certificate verify failed"},
      {"name mismatch", trusted, "https://127.0.0.1:" + w + "/", "TLS handshake failed: "},
      {"verification off", unchecked, "https://127.0.0.1:" + w + "/", "200 wrong-ok"},
      {"missing CA file", missing_ca, "https://localhost:" + t + "/", "make: TLS handshake failed: cannot load"},
  };
  // By reference to a non-const case, because the loop changes its options.
  for (auto& c : cases) {
    // No case is about the connect limit: a loaded machine (sanitizer builds) must not turn a
    // slow handshake into "connect timed out".
    c.options.connect_timeout = std::chrono::minutes(2);
    std::string out = fetch(c.options, c.url);
    EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace quillbeck::http
