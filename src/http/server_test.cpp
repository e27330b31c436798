/*
 * Runs the HTTP server in this process and talks to it from outside, over loopback TCP or a Unix
 * socket, to check what reaches the wire. make_app builds the routes that the fixture's tests
 * share. The test thread plays the client with curl, a raw connection or a Beast WebSocket stream,
 * while the handlers run on the I/O threads. The two sides meet in Hooks, whose promises, atomics
 * and mutex let a test wait until a handler has reached a known point before it closes a
 * connection or stops the server. A server must be stopped and then joined before the objects its
 * handlers refer to go away.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <thread>

#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/test_util.hpp"
#include "http/websocket.hpp"

namespace quillbeck::http {

// The body /login expects. Both members are required: the reader below asks for each of them with
// req.
struct Credentials {
  std::string username;
  std::string password;
};

}  // namespace quillbeck::http

// Tells json_as how to build Credentials. An explicit specialization has to be declared before the
// first use that would instantiate the template, so it stands ahead of make_app, whose /login
// route is that use.
template <>
struct quillbeck::core::JsonValue<quillbeck::http::Credentials> {
  static Result<quillbeck::http::Credentials, JsonReadError> read(const nlohmann::json& v,
                                                                  std::string_view path) {
    // Checked before any key is looked up, so a body such as [] is refused as a type error and
    // answered 422.
    if (!v.is_object()) return Err(json_type_error(v, path, "struct Credentials"));
    JsonRecordReader r(v, std::string(path), {"username", "password"});
    quillbeck::http::Credentials c;
    r.req("username", c.username);
    r.req("password", c.password);
    // The results of the two req calls are not looked at here; finish gives either the filled
    // record or the error. For {"username":"a"} that error is "missing field `password`".
    return r.finish(std::move(c));
  }
};

namespace quillbeck::http {
namespace {

using testing::IoThreads;
using testing::RawConn;
using testing::run_command;
using testing::TempDir;

// Lets a test hold a handler until it says so; the handler never blocks a thread.
struct Gate {
  std::atomic<bool> entered{false};
  // Can be fulfilled once only: a second /held request on the same Hooks would make set_value
  // throw.
  std::promise<void> entered_promise;
  // Shared between the waiting handler and the test that cancels it, so the timer lives until both
  // have let go of it.
  std::shared_ptr<asio::steady_timer> timer;
};

// What handlers report to the test. They capture it by reference, so it must outlive the server.
// The plain members need outside ordering: the after_ fields are guarded by after_mu, and the
// gate's timer is read only after entered_promise has been fulfilled.
struct Hooks {
  std::promise<void> stream_client_gone;
  Gate gate;
  // Raised by /hello, and by /login once its body has been accepted, so a refused login leaves it
  // unchanged.
  std::atomic<int> handler_runs{0};
  std::atomic<int> watch_entered{0};  // /watch-gone handlers that began to wait
  std::atomic<int> gone_seen{0};      // ... and learnt that their client left
  // /after: what its after_sent work was given, and when that work ended.
  std::mutex after_mu;
  std::string after_body;
  std::chrono::steady_clock::time_point after_done;
};

// Registers the routes, then two layers around them, and turns the router into one handler. Layers
// added later wrap those added earlier.
Handler make_app(Hooks& hooks, asio::any_io_executor ex) {
  Router r;
  r.get("/hello", [&hooks](Request&) -> Task<Response> {
    ++hooks.handler_runs;
    co_return Response::text(bhttp::status::ok, "hello");
  });
  r.get("/after", [&hooks](Request&) -> Task<Response> {
    auto res = Response::text(bhttp::status::ok, "answer");
    res.after_sent = [&hooks](const Response& sent) -> Task<void> {
      {
        // The inner block drops the mutex before the coroutine suspends. Held across co_await, it
        // could be unlocked on another thread than the one that locked it, which std::mutex
        // forbids.
        std::lock_guard lock(hooks.after_mu);
        hooks.after_body = sent.body();
      }
      // The pause gives the client time to read the answer and look at handler_runs while this
      // work is still going on.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await pause.async_wait(asio::use_awaitable);
      std::lock_guard lock(hooks.after_mu);
      hooks.after_done = std::chrono::steady_clock::now();
    };
    co_return res;
  });
  r.post("/echo", [](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    if (!body) {
      // Only an oversized body gets 413; the other read errors, such as a broken chunk size or a
      // truncated body, become 400.
      co_return Response::text(body.error().kind == BodyError::Kind::kTooLarge
                                   ? bhttp::status::payload_too_large
                                   : bhttp::status::bad_request,
                               body.error().to_string());
    }
    co_return Response::text(bhttp::status::ok, std::string(*body));
  });
  r.post("/login", [&hooks](Request& req) -> Task<Response> {
    auto creds = co_await json_as<Credentials>(req);
    // The error json_as gives is already an answer, with its status and text chosen, so it is
    // passed on as it is.
    if (!creds) co_return std::move(creds).error();
    ++hooks.handler_runs;
    co_return Response::text(bhttp::status::ok, creds->username + ":" + creds->password);
  });
  r.get("/teams/{id}", [](Request& req) -> Task<Response> {
    auto id = path_param_i64(req, "id");
    if (!id) co_return std::move(id).error();
    co_return Response::text(bhttp::status::ok, std::to_string(*id));
  });
  r.del("/teams/{id}", [](Request&) -> Task<Response> {
    co_return Response::empty(bhttp::status::no_content);
  });
  // Reads both parameters without a check, because the route matches only when both segments are
  // there. They arrive percent-decoded: /teams/a%20b/members/%C3%A9 answers "a b/" followed by the
  // two UTF-8 bytes of the last segment.
  r.get("/teams/{id}/members/{user}", [](Request& req) -> Task<Response> {
    co_return Response::text(bhttp::status::ok,
                             std::string(*req.param("id")) + "/" + std::string(*req.param("user")));
  });
  // Registered after /teams/{id}, yet it wins for this path: a literal segment goes before a
  // parameter whatever the order of registration. Were it otherwise, "special" would reach the
  // integer parser and be answered 400.
  r.get("/teams/special", [](Request&) -> Task<Response> {
    co_return Response::text(bhttp::status::ok, "literal");
  });
  r.get("/q", [](Request& req) -> Task<Response> {
    auto q = query_params(req);
    if (!q) co_return std::move(q).error();
    std::string out;
    for (const auto& [k, v] : q->items()) out += k + "=" + v + ";";
    co_return Response::text(bhttp::status::ok, out);
  });
  r.get("/whoami", [](Request& req) -> Task<Response> {
    const auto& c = req.connection();
    // peer is present on a Unix socket and carries the process credentials. Without it the remote
    // address is used, so remote is dereferenced only in that case.
    std::string out = c.peer ? "pid=" + std::to_string(c.peer->pid) + " uid=" + std::to_string(c.peer->uid)
                             : "remote=" + c.remote->address().to_string() + ":" +
                                   std::to_string(c.remote->port());
    co_return Response::text(bhttp::status::ok, out);
  });
  r.get("/stream", [](Request&) -> Task<Response> {
    co_return Response::streaming(bhttp::status::ok, [](BodyWriter& w) -> Task<void> {
      for (const char* part : {"one,", "two,", "three"}) {
        // A false result means that the chunk could not be delivered, so the producer ends instead
        // of writing on.
        if (!co_await w.write(part)) co_return;
      }
    });
  });
  // Answers whose head waits for the first chunk: ended with the last chunk, ended with no
  // chunk at all, or broken before any chunk.
  for (const char* mode : {"last", "none", "broken"}) {
    // Each route owns a copy of its mode, and the producer takes another, so it needs nothing from
    // the handler that has returned by the time it runs.
    r.get(std::string("/held-head/") + mode,
          [mode = std::string(mode)](Request&) -> Task<Response> {
            auto res = Response::streaming(bhttp::status::ok, [mode](BodyWriter& w) -> Task<void> {
              if (mode == "broken") {
                // Marks the body as broken. The head still goes out with status 200, but no
                // closing chunk follows, which is how a client can tell this from an empty body.
                w.fail();
              } else if (mode == "last") {
                if (!co_await w.write("one,")) co_return;
                // Sends the chunk and ends the body in one step, so nothing may be written after
                // it.
                co_await w.write_last("two");
              }
              co_return;
            });
            res.head_with_first_chunk = true;
            co_return res;
          });
  }
  r.get("/stream-until-gone", [&hooks](Request&) -> Task<Response> {
    co_return Response::streaming(bhttp::status::ok, [&hooks](BodyWriter& w) -> Task<void> {
      // The first chunk tells the test that the producer is running; only then does the test close
      // its connection.
      co_await w.write("first");
      co_await w.wait_client_gone();
      // The promise is fulfilled only if the client has really left, not merely because the wait
      // came to an end.
      if (w.client_gone()) hooks.stream_client_gone.set_value();
    });
  });
  r.get("/held", [&hooks, ex](Request&) -> Task<Response> {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // An expiry at the end of time never comes, so only a cancel ends the wait.
    timer->expires_at(asio::steady_timer::time_point::max());
    // Stored before the promise is fulfilled. The test waits on the future and then reads this
    // pointer without a lock, which is sound only in this order.
    hooks.gate.timer = timer;
    hooks.gate.entered = true;
    hooks.gate.entered_promise.set_value();
    // Delivers the error code as a value. The cancel that releases the handler would otherwise be
    // thrown as an exception and the answer "released" would never be made.
    auto [ec] = co_await timer->async_wait(use_tuple);
    co_return Response::text(bhttp::status::ok, "released");
  });
  // Waits `?ms=` milliseconds unless the client leaves first.
  r.get("/watch-gone", [&hooks](Request& req) -> Task<Response> {
    using namespace asio::experimental::awaitable_operators;
    core::CancellationToken gone = req.client_gone();
    // Skips the three characters "ms=", so the query has to begin with exactly that: "ms=300"
    // gives 300.
    const int ms = std::stoi(std::string(req.query().substr(3)));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    // Counted after the signal has been asked for and just before the wait, so a test that sees
    // the count go up may close its end.
    ++hooks.watch_entered;
    auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto left = gone.cancelled();
    // Finishes with whichever side completes first and cancels the other. Index 0 is the timer and
    // index 1 the client leaving. The timer reports its cancellation as a value because of
    // as_tuple, so losing the race throws nothing.
    auto which = co_await (std::move(sleep) || std::move(left));
    if (which.index() == 1) {
      ++hooks.gone_seen;
      co_return Response::text(bhttp::status::ok, "gone");
    }
    co_return Response::text(bhttp::status::ok, "stayed");
  });
  // Reads the body after asking for the signal, then waits like /watch-gone.
  r.post("/watch-gone", [&hooks](Request& req) -> Task<Response> {
    using namespace asio::experimental::awaitable_operators;
    core::CancellationToken gone = req.client_gone();
    // The signal was requested above, before this read, so the read has to take the body bytes
    // while the watch is already set up.
    auto body = co_await req.read_body();
    if (!body) co_return Response::empty(bhttp::status::bad_request);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
    ++hooks.watch_entered;
    auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto left = gone.cancelled();
    auto which = co_await (std::move(sleep) || std::move(left));
    // The body is the answer whichever side won; only the counter tells the test that the client
    // was seen to leave.
    if (which.index() == 1) ++hooks.gone_seen;
    co_return Response::text(bhttp::status::ok, std::string(*body));
  });
  // Fields set on the message itself, around the checked setter.
  r.get("/inject", [](Request& req) -> Task<Response> {
    auto res = Response::text(bhttp::status::ok, "injected");
    // The query picks the place of the bad bytes: "reason" puts a line break into the status line,
    // "nul" a zero byte into a header value, and anything else a line break into that value.
    if (req.query() == "reason") {
      res.message.reason("OK\r\nx-injected: 1");
    } else {
      // The explicit length 3 keeps the zero byte and the "b" behind it; built from the literal
      // alone, the string would end after "a".
      res.message.set("x-evil",
                      req.query() == "nul" ? std::string("a\0b", 3) : "a\r\nx-injected: 1");
    }
    co_return res;
  });
  r.get("/ws", [](Request& req) -> Task<Response> {
    // Checked before switching protocols, so a refusal is still an ordinary HTTP answer.
    auto ok = check_websocket_upgrade(req);
    if (!ok) co_return std::move(ok).error();
    co_return websocket_upgrade([](WebSocket ws) -> Task<void> {
      // Echoes until a read or a send fails. A closed connection shows up as a failed read, so
      // this is also the normal way out.
      for (;;) {
        auto msg = co_await ws.read();
        if (!msg) co_return;
        auto sent = co_await ws.send_text("echo:" + msg->data);
        if (!sent) co_return;
      }
    });
  });
  // A guard and a layer with per-request state: the guard refuses, the state layer tags.
  r.layer([](Request& req, const Handler& next) -> Task<Response> {
    // Returns without calling next, so the route is not reached. The 403 still passes through the
    // layer added below, which is why it carries x-layer.
    if (!req.header("x-deny").empty()) co_return Response::empty(bhttp::status::forbidden);
    // Inserted before next runs, because only then can what lies further in find it on the
    // request.
    req.ext().insert<int>(41);
    auto res = co_await next(req);
    co_return res;
  });
  // The outermost layer: it tags what comes back from the inside, be it a handler's answer, the
  // guard's 403 or the router's 404. The expectation runs on a server thread and fails the test if
  // the setter rejects the field.
  r.layer([](Request& req, const Handler& next) -> Task<Response> {
    auto res = co_await next(req);
    EXPECT_TRUE(res.set("x-layer", "outer"));
    co_return res;
  });
  return std::move(r).handler();
}

// Gives each test a fresh server on its own loopback port, with hooks that start from zero.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here and not in a constructor, because options is virtual and a call from the base
    // constructor would not reach an override.
    server_.emplace(io_.executor(), make_app(hooks_, io_.executor()), options());
    port_ = testing::serve_on_loopback(*server_, io_.executor());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // Stop comes first, since join waits for the connections to end. A test may already have done
    // both, so the pair has to work a second time as well.
    server_->stop();
    io_.run(server_->join());
  }
  virtual ServerOptions options() { return {}; }

  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // curl's status line, headers and body, as "status\nheaders\r\n\r\nbody".
  struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
  };
  // The arguments go through a shell, so a URL with an ampersand must come in quotes.
  Answer curl(const std::string& args) {
    auto r = run_command("curl -s -i " + args);
    Answer a;
    auto split = r.out.find("\r\n\r\n");
    a.headers = r.out.substr(0, split);
    // Four is the length of the blank-line separator. Output without one has no body and is kept
    // whole as headers.
    a.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    // In "HTTP/1.1 200 OK" the code takes the three characters from offset 9. The length test
    // keeps stoi away from the empty output of a failed curl, which leaves status at 0.
    if (a.headers.size() > 12) a.status = std::stoi(a.headers.substr(9, 3));
    return a;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // server goes while the hooks and the I/O threads it uses still exist.
  IoThreads io_{2};
  Hooks hooks_;
  std::optional<Server> server_;
  unsigned short port_ = 0;
};

TEST_F(ServerTest, RoutesMethodsAndLayers) {
  struct Case {
    std::string args;
    int status;
    std::string body;
    std::string header;  // a header line the answer must carry
  };
  // HEAD is answered from the GET route: it announces the 5 bytes of "hello" but sends none. The
  // Allow values show the same, as HEAD appears wherever GET is routed.
  std::vector<Case> cases = {
      {url("/hello"), 200, "hello", "x-layer: outer"},
      {"-I " + url("/hello"), 200, "", "Content-Length: 5"},
      {url("/nope"), 404, "", "x-layer: outer"},
      {"-X POST " + url("/hello"), 405, "", "Allow: GET,HEAD"},
      {"-X PUT " + url("/teams/5"), 405, "", "Allow: GET,HEAD,DELETE"},
      {url("/hello/"), 404, "", ""},
      {url("/teams/42"), 200, "42", ""},
      {url("/teams/abc"), 400, "Invalid URL: Cannot parse `abc` to a `i64`", ""},
      {url("/teams/special"), 200, "literal", ""},
      {url("/teams/a%20b/members/%C3%A9"), 200, "a b/\xC3\xA9", ""},
      {url("/teams/%FF/members/x"), 400, "", ""},
      {"-X DELETE " + url("/teams/5"), 204, "", ""},
      {"-H 'x-deny: 1' " + url("/hello"), 403, "", "x-layer: outer"},
      {"-H 'x-deny: 1' -X POST " + url("/hello"), 403, "", ""},
      {"'" + url("/q?a=1&b=x+y&c=%41") + "'", 200, "a=1;b=x y;c=A;", ""},
      {"'" + url("/q?code=1&code=2") + "'", 400,
       "Failed to deserialize query string: duplicate field `code`", ""},
  };
  for (const auto& c : cases) {
    auto a = curl(c.args);
    EXPECT_EQ(a.status, c.status) << c.args;
    // An empty expected body means "must be empty", except for status 400, where it means that the
    // text is not compared.
    if (c.status != 400 || !c.body.empty()) EXPECT_EQ(a.body, c.body) << c.args;
    if (!c.header.empty()) {
      EXPECT_NE(a.headers.find(c.header), std::string::npos) << c.args << "\n" << a.headers;
    }
  }
}

TEST_F(ServerTest, JsonBodyRefusals) {
  TempDir dir;
  // Rewrites one file for each case, which works because curl has finished before the next call.
  auto body_file = [&](const std::string& content) {
    auto p = dir.path() / "body";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // curl opens the path.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  };
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string text_prefix;
  };
  // The statuses form a sequence: 415 for the content type, 400 for text that is not JSON, 422 for
  // JSON of the wrong shape. A repeated key in a complete document is 422, but the same key in a
  // truncated one is 400, so broken syntax takes precedence over the duplicate. Unknown keys such
  // as "x" are ignored.
  std::vector<Case> cases = {
      {"application/json", R"({"username":"a","password":"b"})", 200, "a:b"},
      {"application/json; charset=utf-8", R"({"username":"a","password":"b","x":1})", 200, "a:b"},
      {"application/vnd.api+json", R"({"username":"a","password":"b"})", 200, "a:b"},
      {"", R"({"username":"a","password":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{nope", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"username":"a","username":"b","password":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `username`"},
      {"application/json", R"({"username":"a","username":"b",)", 400,
       "Failed to parse the request body as JSON: "},
      {"application/json", R"({"username":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {"application/json", R"({"username":5,"password":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: username: invalid type"},
      {"application/json", R"([])", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    // For the empty content type curl gets a header without a value, which makes it leave the
    // Content-Type out altogether.
    std::string args = "-X POST --data-binary @" + body_file(c.body) + " -H 'content-type: " +
                       c.content_type + "' " + url("/login");
    auto a = curl(args);
    EXPECT_EQ(a.status, c.status) << c.body;
    // Only the beginning is compared, because some messages go on with details from the parser.
    EXPECT_EQ(a.body.substr(0, c.text_prefix.size()), c.text_prefix) << c.body << " -> " << a.body;
  }
  // One byte over the limit is refused and the handler never runs.
  int runs = hooks_.handler_runs;
  // The user name alone has as many characters as the limit allows, so the JSON around it takes
  // the body past it.
  std::string big = R"({"username":")" + std::string(kDefaultBodyLimit, 'x') + R"(","password":"b"})";
  auto a = curl("-X POST --data-binary @" + body_file(big) +
                " -H 'content-type: application/json' " + url("/login"));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(hooks_.handler_runs, runs);
}

TEST_F(ServerTest, OversizedBodyIsRefusedBeforeItIsSent) {
  RawConn c(port_);
  // Announces 3,000,000 bytes and sends none, so the refusal can rest only on the declared length.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n");
  std::string answer = c.read_all();  // no body byte was sent
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // answer begins with the text. The same idiom is used in the tests below.
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  // num_connects counts the new connections each transfer needed: one for the first URL, none for
  // the other two. Every URL needs its own -o, or its body would mix with the numbers.
  auto r = run_command("curl -s -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + url("/hello") + " " +
                       url("/teams/1") + " " + url("/hello"));
  EXPECT_EQ(r.out, "1 0 0 ");
  // An unread body of a route that ignores it is skipped and the connection stays usable.
  RawConn c(port_);
  // The five body bytes touch the next request. If they were not skipped, the next method would be
  // read as "abcdeGET".
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcdeGET /hello HTTP/1.1\r\n"
         "Host: x\r\nConnection: close\r\n\r\n");
  std::string out = c.read_all();
  EXPECT_EQ(out.rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
}

// An answer's after_sent work runs once the answer is written, with that answer, and the
// connection's next request waits for it.
TEST_F(ServerTest, WorkAfterTheAnswerRunsOnceItIsSent) {
  RawConn c(port_);
  // Both requests go out in one write, so the second is already waiting when the first is
  // answered.
  c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n"
         "Connection: close\r\n\r\n");
  const std::string first = c.read_until("answer");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_NE(first.find("\r\n\r\nanswer"), std::string::npos) << first;
  // Holds only while the 300 ms pause of /after is running, so it has to come straight after the
  // first answer has been read.
  EXPECT_EQ(hooks_.handler_runs.load(), 0);  // the pipelined request waits for the work
  const std::string rest = c.read_all();
  EXPECT_NE(rest.find("hello"), std::string::npos) << rest;
  EXPECT_EQ(hooks_.handler_runs.load(), 1);
  std::lock_guard lock(hooks_.after_mu);
  EXPECT_EQ(hooks_.after_body, "answer");
  // Both times come from the same steady clock in one process, so they can be compared directly.
  EXPECT_LT(answered, hooks_.after_done);
}

// A request trickling in a few bytes at a time, head and chunked body both split at arbitrary
// places, is read whole.
TEST_F(ServerTest, ReadsARequestArrivingInPieces) {
  RawConn c(port_);
  // Without TCP_NODELAY the kernel may join the small writes, and the server would see fewer and
  // larger pieces.
  int one = 1;
  ::setsockopt(c.socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
  // Steps of five bytes cut through header names, chunk sizes and chunk data alike; substr
  // shortens the last piece to what is left.
  for (std::size_t i = 0; i < request.size(); i += 5) {
    c.send(std::string_view(request).substr(i, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string out = c.read_all();
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  // The chunks "abcd" and "efg" make 4 + 3 = 7 bytes, expected joined at the end of the answer.
  EXPECT_EQ(out.substr(out.size() - 7), "abcdefg") << out;
}

TEST_F(ServerTest, BadInputEndsOnlyItsConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    // Closes only the sending side: the server sees the end of input but can still answer.
    bool half_close;
    std::string status_prefix;  // empty: the connection just closes
  };
  // Chunk sizes are hexadecimal: 300000 is 3 * 1024 * 1024 = 3,145,728, the number of bytes that
  // follow it. The truncated case promises 5 bytes and ends after 2.
  std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", false, "HTTP/1.1 400"},
      {"bad header line", "GET /hello HTTP/1.1\r\nno colon here\r\n\r\n", false, "HTTP/1.1 400"},
      {"bad content length", "GET /hello HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false,
       "HTTP/1.1 400"},
      {"oversized head", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       false, "HTTP/1.1 431"},
      {"half-closed during head", "GET /hello HTTP/1.1\r\nHost:", true, ""},
      {"truncated chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       "HTTP/1.1 400"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false, "HTTP/1.1 400"},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n300000\r\n" +
           std::string(3 * 1024 * 1024, 'a') + "\r\n0\r\n\r\n",
       false, "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.send(c.bytes);
    if (c.half_close) conn.shutdown_send();
    std::string out = conn.read_all();
    if (c.status_prefix.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_EQ(out.rfind(c.status_prefix, 0), 0u) << c.name << ": " << out.substr(0, 80);
    }
    // Asks on a new connection after each case, so a failure names the input that harmed the
    // server.
    EXPECT_EQ(curl(url("/hello")).status, 200) << "after " << c.name;
  }
}

// A request body must have one length that every reader of the request agrees on: a transfer
// coding that does not end in chunked, or any transfer coding beside a Content-Length or in
// HTTP/1.0, is answered 400 and the connection closed, so the bytes after it are never read as
// a request of their own.
TEST_F(ServerTest, RequestFramingMustBeUnambiguous) {
  struct Case {
    const char* name;
    std::string framing;  // header lines
    std::string body;
    bool accepted;
    std::string version = "HTTP/1.1";
  };
  // One chunk of five bytes and the closing chunk; decoded it is "hello".
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  // In the accepted rows with gzip the body is not compressed and still comes back as "hello":
  // chunked is undone, gzip is not.
  std::vector<Case> cases = {
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked_body, true},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, true},
      {"two fields ending in chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_body, true},
      {"gzip", "Transfer-Encoding: gzip\r\n", "hello", false},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", chunked_body, false},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_body, false},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", chunked_body, false},
      {"empty coding", "Transfer-Encoding: \r\n", chunked_body, false},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_body,
       false},
      {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_body,
       false},
      {"gzip and a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", false},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked_body, false, "HTTP/1.0"},
  };
  // Follows each case in the same write. Its "Connection: close" lets read_all end once both
  // requests of an accepted case have been answered.
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.send("POST /echo " + c.version + "\r\nHost: x\r\n" + c.framing + "\r\n" + c.body + next);
    std::string out = conn.read_all();
    std::size_t answers = 0;
    // Counts status lines to learn how many requests the server saw: two when the framing is
    // accepted, one when it is refused. A second answer after a refusal would mean that leftover
    // bytes had been read as a request.
    for (auto at = out.find("HTTP/1."); at != std::string::npos; at = out.find("HTTP/1.", at + 1)) {
      ++answers;
    }
    if (c.accepted) {
      EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << out;
      EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << c.name << ": " << out;
      EXPECT_EQ(answers, 2u) << c.name << ": " << out;
    } else {
      EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << c.name << ": " << out;
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_EQ(answers, 1u) << c.name << ": " << out;
    }
  }
}

// Header fields a handler set around the checked setter never reach the wire: the answer is
// replaced by a bare 500.
TEST_F(ServerTest, AnswerWithAnInvalidHeaderIsNeverWritten) {
  // "crlf" has no branch of its own in the route and takes the default one, with the line break in
  // the header value.
  for (std::string query : {"crlf", "nul", "reason"}) {
    RawConn conn(port_);
    conn.send("GET /inject?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = conn.read_all();
    EXPECT_EQ(out.rfind("HTTP/1.1 500", 0), 0u) << query << ": " << out;
    EXPECT_EQ(out.find("x-injected"), std::string::npos) << query;
    // Wider than the check before it: the handler's own body is "injected", so this also shows
    // that the original body was dropped.
    EXPECT_EQ(out.find("injected"), std::string::npos) << query;
    EXPECT_EQ(out.find('\0'), std::string::npos) << query;
  }
  EXPECT_EQ(curl(url("/hello")).status, 200);
}

TEST_F(ServerTest, StreamsChunksAndNoticesAVanishedClient) {
  // With -N curl passes the chunks on without buffering its output.
  auto a = curl("-N " + url("/stream"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "one,two,three");
  EXPECT_NE(a.headers.find("Transfer-Encoding: chunked"), std::string::npos);

  auto gone = hooks_.stream_client_gone.get_future();
  {
    RawConn c(port_);
    c.send("GET /stream-until-gone HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits for the first chunk, so the producer is surely running when the connection goes away.
    EXPECT_NE(c.read_until("first").find("first"), std::string::npos);
  }  // the client closes while the producer waits
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Polls for up to 3000 * 10 ms = 30 seconds, with one last look after the final sleep. The
// condition runs on the test thread while the handlers work, so it should read only atomics or
// other synchronised state.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A handler's client-gone signal fires when its client closes or resets the connection, also
// when the handler asked for it before reading the body.
TEST_F(ServerTest, HandlerLearnsThatItsClientLeft) {
  struct Case {
    const char* name;
    std::string request;
    bool reset;
  };
  const Case cases[] = {
      {"close", "GET /watch-gone?ms=20000 HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"reset", "GET /watch-gone?ms=20000 HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"after the body", "POST /watch-gone HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       false},
  };
  // The hooks keep counting across the cases, so the nth case waits for the value n.
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    {
      RawConn conn(port_);
      conn.send(c.request);
      ASSERT_TRUE(eventually([&] { return hooks_.watch_entered == n; })) << c.name;
      // The signal must not have fired while the client was still connected.
      EXPECT_EQ(hooks_.gone_seen, n - 1) << c.name;
      if (c.reset) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end of stream.
        linger l{1, 0};
        ::setsockopt(conn.socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    }  // closed while the handler waits
    // The handler's own timer ends after 20 seconds without raising gone_seen, so a missed signal
    // cannot pass for a seen one within the 30 seconds of polling.
    EXPECT_TRUE(eventually([&] { return hooks_.gone_seen == n; })) << c.name;
  }
}

// The watch takes no byte: a request pipelined behind the watched one, sent at once or while
// the handler waits, is served whole, and the signal does not fire.
TEST_F(ServerTest, ClientGoneWatchLeavesPipelinedRequests) {
  const std::string watched = "GET /watch-gone?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    RawConn conn(port_);
    conn.send(watched + next);
    std::string out = conn.read_until("hello");
    EXPECT_NE(out.find("stayed"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
  }
  {
    RawConn conn(port_);
    conn.send(watched);
    // Two, because the request in the block above was the first to enter. Only after this is the
    // second request sent, so it arrives during the wait.
    ASSERT_TRUE(eventually([&] { return hooks_.watch_entered == 2; }));
    conn.send(next);
    std::string out = conn.read_until("hello");
    EXPECT_NE(out.find("stayed"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    // The connection still serves requests after both.
    conn.send(watched);
    EXPECT_NE(conn.read_until("stayed").find("stayed"), std::string::npos);
  }
  EXPECT_EQ(hooks_.gone_seen, 0);
  // One /hello for each of the two blocks; /watch-gone does not raise this counter.
  EXPECT_EQ(hooks_.handler_runs, 2);
}

TEST_F(ServerTest, AHeldHeadGoesWithTheFirstChunkAndTheLastChunkEndsTheBody) {
  struct Case {
    const char* request;
    std::string want_body;  // the raw bytes after the head
  };
  // HTTP/1.1 gets sized chunks, with the end mark right after the last one. HTTP/1.0 knows no
  // chunks, so the plain bytes are ended by closing, and HEAD gets the head alone. The broken row
  // does not ask for a close: the server has to close by itself, or read_all would not return.
  const Case cases[] = {
      {"GET /held-head/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n"},
      {"GET /held-head/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "0\r\n\r\n"},
      {"GET /held-head/broken HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET /held-head/last HTTP/1.0\r\nHost: x\r\n\r\n", "one,two"},
      {"HEAD /held-head/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.send(c.request);
    const std::string out = conn.read_all();
    const auto head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << out;
    // Starts behind the first space, so the protocol version is left out of the comparison.
    EXPECT_EQ(out.substr(out.find(' ') + 1, 8), "200 OK\r\n") << out;
    EXPECT_EQ(out.substr(head_end + 4), c.want_body) << out;
  }
  // Through a client: the body is whole.
  auto a = curl(url("/held-head/last"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "one,two");
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndFinishesRequestsInFlight) {
  RawConn idle(port_);
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.read_until("hello").find("hello"), std::string::npos);
  RawConn partial(port_);
  // Left unfinished on purpose: no request has been received in full here, so stop owes this
  // connection no answer.
  partial.send("GET /hel");  // in the middle of a request head
  RawConn busy(port_);
  // Taken before the request is sent; the wait below then makes sure that the handler is running
  // when stop is called.
  auto entered = hooks_.gate.entered_promise.get_future();
  busy.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();

  server_->stop();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(partial.read_all(), "");
  auto timer = hooks_.gate.timer;
  // Cancelled on the timer's own executor, as an asio timer must not be used from two threads at
  // once.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  std::string out = busy.read_all();
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u);
  // The request did not ask for this; the server adds it because it is stopping.
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_NE(out.find("released"), std::string::npos);
  // Can finish only because the held handler was released above; join waits for open connections.
  io_.run(server_->join());
  EXPECT_EQ(server_->connection_count(), 0u);
  // Nothing is accepted any more.
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx);
  error_code ec;
  // A plain blocking connect on a context of its own, so the result does not depend on the
  // server's threads.
  s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, WebSocketRoundTripAndRefusals) {
  namespace ws = beast::websocket;
  asio::io_context ctx;
  {
    ws::stream<asio::ip::tcp::socket> client(ctx);
    client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    client.handshake("127.0.0.1", "/ws");
    client.text(true);
    client.write(asio::buffer(std::string("ping")));
    beast::flat_buffer buf;
    client.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:ping");
    client.close(ws::close_code::normal);
  }
  {
    // Garbage after the handshake ends that connection only.
    ws::stream<asio::ip::tcp::socket> client(ctx);
    client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    client.handshake("127.0.0.1", "/ws");
    // Written to the socket below the WebSocket layer, which would otherwise wrap the bytes in a
    // valid frame. A first byte of 0xFF sets all the reserved bits and a reserved opcode.
    asio::write(client.next_layer(), asio::buffer(std::string(32, '\xFF')));
    // The server fails the connection with a Close frame, code 1002 (protocol error).
    unsigned char frame[4] = {};
    error_code ec;
    asio::read(client.next_layer(), asio::buffer(frame), ec);
    EXPECT_FALSE(ec);
    // 0x88 is the final-frame bit, 0x80, plus opcode 8 for Close.
    EXPECT_EQ(frame[0], 0x88);
    // The code follows the length byte, high byte first: 0x03 and 0xEA give 3 * 256 + 234 = 1002.
    EXPECT_EQ((frame[2] << 8) | frame[3], 1002);
  }
  EXPECT_EQ(curl(url("/hello")).status, 200);

  struct Case {
    std::string args;
    int status;
    std::string body;
  };
  const std::string up =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' ";
  // Each GET row supplies what the row before it lacked, which fixes the order of the checks:
  // Connection, Upgrade, version, key. The third row also shows that Connection is read as a list
  // and without regard to case.
  std::vector<Case> cases = {
      {"-X POST " + url("/ws"), 405, ""},  // the router's 405: only GET is routed
      {url("/ws"), 400, "Connection header did not include 'upgrade'"},
      {"-H 'Connection: upgrade' " + url("/ws"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"-H 'Connection: keep-alive, Upgrade' -H 'Upgrade: websocket' " + url("/ws"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {up + url("/ws"), 400, "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    auto a = curl(c.args);
    EXPECT_EQ(a.status, c.status) << c.args;
    EXPECT_EQ(a.body, c.body) << c.args;
  }
}

TEST_F(ServerTest, StopAcceptingKeepsOpenConnectionsServed) {
  RawConn open(port_);
  open.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(open.read_until("hello").find("hello"), std::string::npos);
  server_->stop_accepting();
  // Sent on the connection opened before the call; asking for a close lets read_all return.
  open.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = open.read_all();
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  // The listener is closed once its strand has run the close; wait for that, not for a time.
  bool refused = false;
  // Tries up to 500 times, since a connect can succeed until the listener is really closed. Each
  // try has its own socket, which closes at the end of the round.
  for (int i = 0; i < 500 && !refused; ++i) {
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    refused = static_cast<bool>(ec);
    if (!refused) std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
}

TEST(ServerUnix, ServesOnAUnixSocketWithPeerCredentials) {
  IoThreads io(2);
  Hooks hooks;
  TempDir dir;
  std::string path = (dir.path() / "s.sock").string();
  Server server(io.executor(), make_app(hooks, io.executor()));
  auto acc = bind_unix(io.executor(), path);
  ASSERT_TRUE(acc);
  // serve runs until the server stops; the empty handler drops its result, because the test judges
  // only by what the client sees.
  asio::co_spawn(io.executor(), server.serve(std::move(*acc)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});
  auto r = run_command("curl -s --unix-socket " + path + " http://localhost/whoami");
  // curl is a child of this process and runs as the same user, so the uid the server reads from
  // the socket must be our own.
  EXPECT_NE(r.out.find("uid=" + std::to_string(::getuid())), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pid=0 "), std::string::npos);
  server.stop();
  io.run(server.join());
}

// A server given several connection executors puts each new connection on the one with the
// fewest open connections (the first among equals), and the connection stays there: over TCP and
// over a Unix socket, whose descriptors move to the chosen context after the accept.
TEST(ServerSpread, NewConnectionsGoWhereFewestAreOpen) {
  // One thread per context, so the thread a handler runs on tells which executor its connection
  // was given.
  IoThreads a(1), b(1);
  Router r;
  r.get("/where", [&a, &b](Request&) -> Task<Response> {
    // The mark after the letter shows the client where the answer ends, and the letter is the
    // character before it.
    const char* where = a.context().get_executor().running_in_this_thread()   ? "a#"
                        : b.context().get_executor().running_in_this_thread() ? "b#"
                                                                              : "?#";
    co_return Response::text(bhttp::status::ok, where);
  });
  ServerOptions o;
  o.connection_executors = {a.executor(), b.executor()};
  Server server(a.executor(), std::move(r).handler(), o);
  TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  // Port 0 lets the system choose a free port; it is read below, before the acceptor is moved into
  // serve.
  auto tcp = bind_tcp(a.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto uds = bind_unix(a.executor(), path);
  ASSERT_TRUE(tcp && uds);
  const auto port = tcp->local_endpoint().port();
  asio::co_spawn(a.executor(), server.serve(std::move(*tcp)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});
  asio::co_spawn(a.executor(), server.serve(std::move(*uds)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});

  // One client connection, over TCP or the Unix socket; where() asks where it is served.
  struct Conn {
    asio::io_context ctx;
    // A generic stream socket can hold either kind of connection, so both rounds share the same
    // client code.
    asio::generic::stream_protocol::socket sock{ctx};
    std::string where() {
      const std::string_view req = "GET /where HTTP/1.1\r\nHost: x\r\n\r\n";
      asio::write(sock, asio::buffer(req.data(), req.size()));
      std::string out;
      char buf[1024];
      // The answer may arrive in several reads, so they are collected until the mark turns up. The
      // request asks for no close, so the connection stays open and keeps counting.
      while (out.find('#') == std::string::npos) {
        error_code ec;
        const auto n = sock.read_some(asio::buffer(buf), ec);
        if (ec) return "closed";
        out.append(buf, n);
      }
      return out.substr(out.find('#') - 1, 1);
    }
  };
  auto open = [&](bool unix_socket) {
    // Held by pointer because an io_context can be neither moved nor copied; resetting the pointer
    // closes the connection.
    auto c = std::make_unique<Conn>();
    if (unix_socket) {
      c->sock.connect(asio::local::stream_protocol::endpoint(path));
    } else {
      c->sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    return c;
  };
  // The server learns of a close only after some delay, so this polls for up to 5 seconds until
  // the count is as expected. A failed assertion leaves only this lambda, not the test.
  auto settle = [&](std::size_t open_count) {
    for (int i = 0; i < 500 && server.connection_count() != open_count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.connection_count(), open_count);
  };

  // With the open connections written as a/b, c1 finds 0/0 and goes to a, c2 finds 1/0 and goes to
  // b, and c3 finds 1/1 and goes to a. Closing c2 leaves 2/0, so c4 goes to b. Each round ends
  // with no connection open, so the second starts from the same counts.
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    auto c1 = open(unix_socket);
    EXPECT_EQ(c1->where(), "a");
    auto c2 = open(unix_socket);
    EXPECT_EQ(c2->where(), "b");
    auto c3 = open(unix_socket);
    EXPECT_EQ(c3->where(), "a");  // one each: the first
    c2.reset();
    settle(2);
    auto c4 = open(unix_socket);
    EXPECT_EQ(c4->where(), "b");  // two on a, none on b
    EXPECT_EQ(c4->where(), "b");  // and its next request is served there too
    EXPECT_EQ(c1->where(), "a");
    c1.reset();
    c3.reset();
    c4.reset();
    settle(0);
    auto c5 = open(unix_socket);  // the counts went back to nothing
    EXPECT_EQ(c5->where(), "a");
    c5.reset();
    settle(0);
  }
  server.stop();
  // The join runs on one context while the other still has its threads, as connections on b need
  // them to finish.
  a.run(server.join());
}

TEST(ServerUnix, BindRefusesAPathTooLong) {
  IoThreads io(1);
  // The path has 205 characters, more than a Unix socket address can hold, so the bind has to
  // report an error instead of using a shortened path.
  auto acc = bind_unix(io.executor(), "/tmp/" + std::string(200, 'x'));
  EXPECT_FALSE(acc);
}

}  // namespace
}  // namespace quillbeck::http
