// The server's deadlines, its connection cap and the bounded stop, with short limits.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <future>
#include <thread>

#include "core/test_log_capture.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"

namespace quillbeck::http {
namespace {

using testing::IoThreads;
using testing::RawConn;
using namespace std::chrono_literals;

constexpr std::size_t kBigBody = 32 * 1024 * 1024;

// The text of the debug line a session logs when a deadline closes it.
constexpr const char* kTooSlow = "the client was too slow";

struct Entered {
  std::promise<void> echo;
  std::promise<void> big;
};

Handler make_app(Entered& entered) {
  Router r;
  r.get("/hello",
        [](Request&) -> Task<Response> { co_return Response::text(bhttp::status::ok, "hello"); });
  r.post("/echo", [&entered](Request& req) -> Task<Response> {
    entered.echo.set_value();
    auto body = co_await req.read_body();
    if (!body) co_return Response::text(bhttp::status::bad_request, body.error().to_string());
    co_return Response::text(bhttp::status::ok, std::string(*body));
  });
  // Reads the body; a client that stalls in it keeps a request in progress.
  r.post("/upload", [](Request& req) -> Task<Response> {
    auto body = co_await req.read_body();
    co_return Response::text(body ? bhttp::status::ok : bhttp::status::bad_request, "done");
  });
  r.get("/big", [&entered](Request&) -> Task<Response> {
    entered.big.set_value();
    co_return Response::text(bhttp::status::ok, std::string(kBigBody, 'b'));
  });
  r.get("/until-stopped", [](Request& req) -> Task<Response> {
    auto stopping = req.stopping();
    co_return Response::streaming(bhttp::status::ok, [stopping](BodyWriter& w) -> Task<void> {
      co_await w.write("first,");
      co_await stopping.cancelled();
      co_await w.write("last");
    });
  });
  // A producer that heeds neither the stop token nor its client.
  r.get("/ignores-stop", [](Request&) -> Task<Response> {
    co_return Response::streaming(bhttp::status::ok, [](BodyWriter& w) -> Task<void> {
      co_await w.write("first,");
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    });
  });
  return std::move(r).handler();
}

// Reads until the server closes the connection: true on its close, false when the socket's
// 10 s receive timeout passes first. What was read is appended to `got`.
bool wait_closed(RawConn& c, std::string* got = nullptr) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(c.socket().native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      if (got) got->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    return n == 0 || errno == ECONNRESET;
  }
}

// True when nothing can be read yet and the connection is still open.
bool nothing_yet(RawConn& c) {
  char b;
  ssize_t n = ::recv(c.socket().native_handle(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class LimitsTest : public ::testing::Test {
 protected:
  void start(ServerOptions opts) {
    server_.emplace(io_.executor(), make_app(entered_), std::move(opts));
    port_ = testing::serve_on_loopback(*server_, io_.executor());
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    io_.run(server_->join());
  }
  static ServerOptions short_limits() {
    ServerOptions o;
    o.head_timeout = 300ms;
    o.idle_timeout = 300ms;
    o.body_read_timeout = 300ms;
    o.write_timeout = 300ms;
    return o;
  }
  // Whether the server holds `n` connections within 20 s.
  bool eventually_count(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (server_->connection_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Whether join() completes within 20 s.
  bool joins_in_time() {
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    asio::co_spawn(io_.executor(), server_->join(),
                   [joined](std::exception_ptr) { joined->set_value(); });
    return done.wait_for(20s) == std::future_status::ready;
  }

  std::shared_ptr<core::testing::CaptureSink> log_ =
      core::testing::capture_target(kServerLogTarget);
  IoThreads io_{2};
  Entered entered_;
  std::optional<Server> server_;
  unsigned short port_ = 0;
};

// Each case leaves the client waiting on something that never comes; the server must close
// the connection, and only once its limit has passed (none of the cases is slow on its own).
TEST_F(LimitsTest, SlowClientsAreClosed) {
  start(short_limits());
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer_prefix;  // what the client gets before the close
  };
  std::vector<Case> cases = {
      {"silent new connection", "", ""},
      {"idle keep-alive connection", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"head stalled halfway", "GET /hello HTTP/1.1\r\nHost:", ""},
      {"body stalled halfway", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       ""},
  };
  for (const auto& c : cases) {
    log_->clear();
    RawConn conn(port_);
    conn.send(c.bytes);
    std::string got;
    EXPECT_TRUE(wait_closed(conn, &got)) << c.name;
    EXPECT_EQ(got.substr(0, c.answer_prefix.size()), c.answer_prefix) << c.name;
    EXPECT_EQ(log_->count(spdlog::level::debug, kTooSlow), 1u) << c.name;
  }
}

// A head sent a line at a time, each line well within every limit, still has to be complete
// within the head limit.
TEST_F(LimitsTest, HeadDribbledPastItsLimitIsClosed) {
  start(short_limits());
  RawConn conn(port_);
  conn.send("GET /hello HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {  // 10 s at most
    conn.send("X-More: 1\r\n");
    std::this_thread::sleep_for(50ms);
    char b;
    ssize_t n = ::recv(conn.socket().native_handle(), &b, 1, MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  EXPECT_TRUE(closed);
}

// A client that stops reading a large answer is closed after one write pause; the whole answer
// never reaches it.
TEST_F(LimitsTest, StalledReaderOfALargeAnswerIsClosed) {
  start(short_limits());
  RawConn conn(port_);
  conn.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto slow = [](const core::testing::LogLine& l) {
    return l.message.find(kTooSlow) != std::string::npos;
  };
  ASSERT_TRUE(log_->wait_for(slow, 20s));
  std::string got;
  EXPECT_TRUE(wait_closed(conn, &got));
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(got.size(), kBigBody);
}

// With the other limits long, stop() still ends a client stalled in the middle of its body, one
// that does not read its answer and a handler that ignores the stop token, once the grace period
// is over.
TEST_F(LimitsTest, StopEndsStalledSessionsAfterTheGrace) {
  ServerOptions o;
  o.stop_grace = 200ms;
  start(o);
  RawConn mid_body(port_);
  mid_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  RawConn not_reading(port_);
  not_reading.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConn stubborn(port_);
  stubborn.send("GET /ignores-stop HTTP/1.1\r\nHost: x\r\n\r\n");
  entered_.echo.get_future().wait();
  entered_.big.get_future().wait();
  EXPECT_NE(stubborn.read_until("first,").find("first,"), std::string::npos);
  server_->stop();
  EXPECT_TRUE(joins_in_time());
  EXPECT_EQ(server_->connection_count(), 0u);
}

// A streamed answer's producer sees the stop token and ends its body properly.
TEST_F(LimitsTest, StreamingProducerSeesTheStopToken) {
  start({});
  RawConn conn(port_);
  conn.send("GET /until-stopped HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(conn.read_until("first,").find("first,"), std::string::npos);
  server_->stop();
  std::string rest;
  EXPECT_TRUE(wait_closed(conn, &rest));
  EXPECT_NE(rest.find("last"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(rest.size() >= 5 ? rest.size() - 5 : 0), "0\r\n\r\n") << rest;
  EXPECT_TRUE(joins_in_time());
}

// A full listener whose connections are all in the middle of a request leaves new connections
// waiting and takes them as its connections close; once one of its connections is idle again,
// the next newcomer takes its place. It says so once for the whole episode.
TEST_F(LimitsTest, FullListenerPausesAndResumes) {
  ServerOptions o;
  o.max_connections = 3;
  start(o);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawConn>(port_));
    // Half a body: a request in progress.
    busy.back()->send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }
  // A connection whose head the server has not read yet may be closed for a newcomer (a
  // machine busy enough delivers loopback bytes late): let the three be taken and read first.
  ASSERT_TRUE(eventually_count(3));
  std::this_thread::sleep_for(200ms);
  RawConn fourth(port_);
  fourth.send(hello);
  auto paused = [](const core::testing::LogLine& l) {
    return l.level == spdlog::level::warn && l.message.find("its limit") != std::string::npos;
  };
  ASSERT_TRUE(log_->wait_for(paused, 20s));
  EXPECT_EQ(server_->connection_count(), 3u);
  EXPECT_TRUE(nothing_yet(fourth));

  busy[0].reset();  // one closes: the waiting connection is taken
  EXPECT_NE(fourth.read_until("hello").find("hello"), std::string::npos);
  // The fourth now waits idle for its next request; a newcomer takes its place.
  RawConn fifth(port_);
  fifth.send(hello);
  EXPECT_NE(fifth.read_until("hello").find("hello"), std::string::npos);
  EXPECT_TRUE(wait_closed(fourth));
  for (std::size_t i = 1; i < busy.size(); ++i) EXPECT_TRUE(nothing_yet(*busy[i])) << i;
  EXPECT_EQ(log_->count(spdlog::level::warn, "its limit"), 1u);
}

// At the limit, each newcomer closes the connection that has waited longest for a request
// without sending a byte of it: a kept-alive one or a new one that never spoke alike.
TEST_F(LimitsTest, FullListenerClosesItsLongestIdleConnectionForANewcomer) {
  ServerOptions o;
  o.max_connections = 3;
  start(o);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConn kept(port_);  // idle after one answer
  kept.send(hello);
  EXPECT_NE(kept.read_until("hello").find("hello"), std::string::npos);
  RawConn silent(port_);  // never sends anything
  ASSERT_TRUE(eventually_count(2));
  RawConn recent(port_);
  recent.send(hello);
  EXPECT_NE(recent.read_until("hello").find("hello"), std::string::npos);

  // Which of the two older ones goes first depends on when `kept` began to wait; the most
  // recent one stays either way.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::make_unique<RawConn>(port_));
    newcomers.back()->send(hello);
    EXPECT_NE(newcomers.back()->read_until("hello").find("hello"), std::string::npos) << i;
    EXPECT_TRUE(nothing_yet(recent)) << i;
  }
  EXPECT_TRUE(wait_closed(kept));
  EXPECT_TRUE(wait_closed(silent));
  EXPECT_TRUE(nothing_yet(recent));
  EXPECT_EQ(server_->connection_count(), 3u);
}

// Sending part of a head does not keep a connection: at the limit, each newcomer closes the one
// that has waited longest without completing a head, whether it sent a byte, half a head or
// nothing; one answered and idle since then counts from its answer.
TEST_F(LimitsTest, FullListenerClosesTheOldestUnfinishedHeadForANewcomer) {
  ServerOptions o;
  o.max_connections = 3;
  start(o);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;  // what each of the three sends
  };
  const std::vector<Case> cases = {
      {"one byte", "G"},
      {"half a head", "GET /hello HTTP/1.1\r\nHost:"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<RawConn>> old;
    for (int i = 0; i < 3; ++i) {
      old.push_back(std::make_unique<RawConn>(port_));
      old.back()->send(c.first);
      ASSERT_TRUE(eventually_count(static_cast<std::size_t>(i) + 1)) << c.name;
      std::this_thread::sleep_for(20ms);  // read in order, so their ages differ
    }
    // The first newcomer, idle after its answer, has waited less than old[1] when the second
    // comes.
    std::vector<std::unique_ptr<RawConn>> newcomers;
    for (std::size_t i = 0; i < 2; ++i) {
      newcomers.push_back(std::make_unique<RawConn>(port_));
      newcomers.back()->send(hello);
      EXPECT_NE(newcomers.back()->read_until("hello").find("hello"), std::string::npos)
          << c.name << i;
      EXPECT_TRUE(wait_closed(*old[i])) << c.name << i;
      ASSERT_TRUE(eventually_count(3)) << c.name;
    }
    EXPECT_TRUE(nothing_yet(*old[2])) << c.name;
    old.clear();
    newcomers.clear();
    ASSERT_TRUE(eventually_count(0)) << c.name;
  }
}

}  // namespace
}  // namespace quillbeck::http
