// Health probes against a real nginx on loopback, and pool forwarding against peers that hang,
// reset, close mid-answer or answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "gateway/state.hpp"
#include "http/test_util.hpp"

namespace quillbeck::gateway {
namespace {

using http::testing::IoThreads;
using http::testing::Nginx;

// Waits until pred holds or the limit passes (polling state that changes on other threads).
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The steady clock keeps the limit true when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit, in case the condition came true during the final sleep.
  return pred();
}

std::string member_state(GatewayState& s, std::size_t pool, std::size_t member) {
  return s.pools_status().at(pool).members.at(member).state;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http::testing::have_tool("nginx")) GTEST_SKIP() << "nginx not installed";
    port_ = http::testing::free_port();
    // nginx's workers may run as another user; they must see the flag file.
    std::filesystem::permissions(flag_dir_.path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
  }
  void start_nginx() {
    // The file test is made for each request, so creating or removing the flag switches the answer
    // between 200 and 503 without restarting nginx.
    nginx_.emplace("server { listen 127.0.0.1:" + std::to_string(port_) +
                   "; location = /v1/models { if (-f " + up_file().string() +
                   ") { return 200 'ok'; } return 503; } }");
    // Returns only once the port accepts connections; the first probe round starts at once and
    // would otherwise find the healthy member refusing.
    ASSERT_TRUE(http::testing::wait_for_port(port_));
  }
  std::filesystem::path up_file() const { return flag_dir_.path() / "up"; }
  void set_up(bool up) {
    if (up) {
      std::ofstream(up_file()) << "1";
    } else {
      std::filesystem::remove(up_file());
    }
  }

  // Declared before nginx_ so that it is destroyed after it: the server stops before its flag
  // directory goes.
  http::testing::TempDir flag_dir_;
  unsigned short port_ = 0;
  std::optional<Nginx> nginx_;
};

// Follows two members through live probing: one served by nginx, whose answers the test switches,
// and one on a port where nothing listens. State changes come from the probe tasks on other
// threads, so the test polls for them instead of reading once.
TEST_F(ProbeTest, ProbesOpenAndCloseBreakersAsTheUpstreamFailsAndRecovers) {
  set_up(true);
  start_nginx();
  const unsigned short closed_port = http::testing::free_port();
  GatewayConfig cfg;
  Pool p{"probed", "openai", false, {}, {}};
  // The extra slashes check that the probe still asks for /v1/models; kept in the address, they
  // would change the path that nginx sees.
  p.member = {{"http://127.0.0.1:" + std::to_string(port_) + "///", 1, {}},
              {"http://127.0.0.1:" + std::to_string(closed_port), 1, {}}};
  p.health = {true, "/v1/models", 1, 1, 3600};
  cfg.pool.push_back(p);
  Pool idle{
      "idle", "openai", false, {{"http://127.0.0.1:" + std::to_string(closed_port), 1, {}}}, {}};
  // A single failure would open this breaker, and its member sits on the refusing port, so staying
  // closed proves that no probe reached it.
  idle.health.fail_threshold = 1;
  cfg.pool.push_back(idle);

  IoThreads io(2);
  auto state = GatewayState::from_config(cfg, io.executor());
  core::CancellationToken stop;
  GatewayState::spawn_health_probes(state, stop);

  // The first round runs at once: the refused member opens, the healthy one stays closed.
  ASSERT_TRUE(eventually([&] { return member_state(*state, 0, 1) == "open"; }));
  EXPECT_EQ(member_state(*state, 0, 0), "closed");
  set_up(false);  // nginx now answers 503
  ASSERT_TRUE(eventually([&] { return member_state(*state, 0, 0) == "open"; }));
  set_up(true);  // a successful probe closes an open breaker
  // Shows that probing goes on while the breaker is open; without it a pool with no traffic could
  // not recover here.
  ASSERT_TRUE(eventually([&] { return member_state(*state, 0, 0) == "closed"; }));
  nginx_.reset();  // stopped: connections refused
  ASSERT_TRUE(eventually([&] { return member_state(*state, 0, 0) == "open"; }));
  EXPECT_EQ(member_state(*state, 1, 0), "closed");  // a pool without active checks is not probed
  stop.cancel();
}

TEST(ProbeUrl, TrailingSlashesOfTheBaseAreDropped) {
  EXPECT_EQ(probe_url("http://h:1///", "/v1/models"), "http://h:1/v1/models");
  EXPECT_EQ(probe_url("http://h:1/api", "/v1/models"), "http://h:1/api/v1/models");
  // No slash is put in between, so a probe path needs its own leading one.
  EXPECT_EQ(probe_url("http://h:1", "health"), "http://h:1health");
}

// A loopback TCP peer that treats every connection with one behaviour, on a thread of its own.
class RawPeer {
 public:
  using Behaviour = std::function<void(int fd)>;
  explicit RawPeer(Behaviour b) : behaviour_(std::move(b)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, which lets the kernel pick a free one; getsockname below reads
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last in the constructor body, when the port is known and the members declared after
    // thread_, which the thread uses, already exist.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listening socket makes accept fail, which is how the destructor ends
        // this loop.
        if (c < 0) return;
        {
          // Released before the behaviour runs, since read_request takes the same mutex and would
          // otherwise deadlock.
          std::lock_guard lock(mu_);
          conns_.push_back(c);
        }
        // Runs on the accepting thread, so connections are served one at a time. The descriptor is
        // not closed afterwards: a behaviour that does nothing leaves the client waiting on an
        // open connection until the peer is destroyed.
        behaviour_(c);
      }
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the listening descriptor is closed, so the thread never calls accept on a
    // number that may have been reused.
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (int c : conns_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Reads one request head (and a short body) into received().
  void read_request(int fd) {
    std::string in;
    char buf[4096];
    // Stops at the blank line ending the head; body bytes are kept only if they arrived in the
    // same read. The lock is taken just for the append, so received() does not wait on a slow
    // sender.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mu_);
    received_ += in;
  }

 private:
  Behaviour behaviour_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards conns_ and received_
  std::vector<int> conns_;
  std::string received_;
};

// MSG_NOSIGNAL turns a write to a connection the client has dropped into an error instead of a
// SIGPIPE that would end the test process.
void send_all(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Sends one request through six members that fail in different ways or answer, and checks that
// each failure lands on its own breaker and that trying stops at the first accepted answer.
TEST(PoolForward, EachFailingMemberCountsOnlyAgainstItsOwnBreaker) {
  RawPeer hang([](int) {});  // accepts and never answers
  RawPeer reset([](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
  });
  // The behaviour needs the peer it belongs to, which does not exist yet when the lambda is
  // written. It captures this pointer by reference, and the pointer is set before any client
  // learns the port.
  RawPeer* self = nullptr;
  RawPeer mid_head([&self](int fd) {
    self->read_request(fd);
    // Cut off inside a header name, so the client sees the connection end before the head is
    // complete.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Le");
    ::shutdown(fd, SHUT_RDWR);
  });
  self = &mid_head;
  RawPeer* busy_self = nullptr;
  RawPeer busy([&busy_self](int fd) {
    busy_self->read_request(fd);
    send_all(fd, "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nbusy");
  });
  busy_self = &busy;
  RawPeer* echo_self = nullptr;
  RawPeer echo([&echo_self](int fd) {
    echo_self->read_request(fd);
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno");
  });
  echo_self = &echo;

  GatewayConfig cfg;
  Pool p{"p", "openai", false, {}, {}};
  p.member = {{hang.url(), 1, {}},
              {reset.url(), 1, {}},
              {mid_head.url(), 1, {}},
              {busy.url(), 1, {}},
              {echo.url(), 1, {{"x-dup", "member"}}},
              {"http://127.0.0.1:1", 1, {}}};
  // One recorded failure opens a breaker, so the state of each member tells directly whether a
  // failure was booked on it.
  p.health.fail_threshold = 1;
  cfg.pool.push_back(p);
  GatewayOptions opts;
  // The silent peer can fail only by running out of time; a short limit keeps that first attempt
  // brief.
  opts.upstream.client.timeout = std::chrono::milliseconds(500);

  IoThreads io(2);
  auto state = GatewayState::from_config(cfg, io.executor(), opts);
  // Built by hand instead of through route, which fixes the order to the member positions. The
  // index must match the position in the pool, because record finds the breaker by it.
  Targets targets;
  for (std::size_t i = 0; i < p.member.size(); ++i) {
    targets.push_back(
        {"p", i, p.member[i].base_url, {p.member[i].headers.begin(), p.member[i].headers.end()}});
  }
  bhttp::fields agent;
  agent.insert("x-dup", "agent");
  agent.insert("authorization", "Bearer k");
  auto answer = io.run([&]() -> Task<std::pair<unsigned, std::string>> {
    auto a = co_await state->forward(targets, "/v1/chat/completions", agent, "{\"model\":\"m\"}");
    if (!a.response) co_return std::pair<unsigned, std::string>{0, ""};
    // Read inside the coroutine, while the connection is still being served: forward hands back
    // the answer with its body unread.
    auto body = co_await a.response->body();
    co_return std::pair<unsigned, std::string>{a.response->status(), body ? *body : ""};
  }());
  // The 400 is accepted as an answer; it ends the loop and books a success.
  EXPECT_EQ(answer.first, 400u);
  EXPECT_EQ(answer.second, "no");
  auto st = state->pools_status()[0].members;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(st[i].state, "open") << i;
  EXPECT_EQ(st[4].state, "closed");
  EXPECT_EQ(st[5].state, "closed");  // never tried: an answer was accepted before it

  const std::string head = echo.received();
  EXPECT_NE(head.find("POST /v1/chat/completions "), std::string::npos);
  const auto agent_at = head.find("x-dup: agent");
  const auto member_at = head.find("x-dup: member");
  ASSERT_NE(agent_at, std::string::npos) << head;
  ASSERT_NE(member_at, std::string::npos) << head;
  // Both values are sent under the same name, so their order on the wire is what tells the agent's
  // from the member's.
  EXPECT_LT(agent_at, member_at);
}

TEST(PoolForward, BadMemberHeaderAndCancellation) {
  RawPeer hang([](int) {});
  GatewayConfig cfg;
  Pool p{"p",
         "openai",
         false,
         {{hang.url(), 1, {{"x-bad", "a\r\nInjected: 1"}}}, {hang.url(), 1, {}}},
         {}};
  p.health.fail_threshold = 1;
  cfg.pool.push_back(p);
  IoThreads io(2);
  auto state = GatewayState::from_config(cfg, io.executor());
  Targets targets{{"p", 0, hang.url(), {{"x-bad", "a\r\nInjected: 1"}}}, {"p", 1, hang.url(), {}}};
  core::CancellationToken cancel;
  // On a thread of its own, because io.run blocks this one until forward returns, and forward
  // waits on a peer that never answers.
  std::thread canceller([&] {
    // Fires once the first target has been refused and the second is waiting on the hung peer.
    eventually([&] { return member_state(*state, 0, 0) == "open"; });
    // Cancelling any earlier could hit the first attempt, which would then be left unrecorded and
    // member 0 closed.
    cancel.cancel();
  });
  auto a = io.run([&]() -> Task<PoolAnswer> {
    co_return co_await state->forward(targets, "/x", bhttp::fields{}, "{}", cancel);
  }());
  canceller.join();
  EXPECT_TRUE(a.cancelled);
  EXPECT_FALSE(a.response);
  EXPECT_EQ(member_state(*state, 0, 0), "open");    // the invalid header: a failure
  EXPECT_EQ(member_state(*state, 0, 1), "closed");  // the cancelled attempt: nothing recorded
  EXPECT_EQ(hang.received().find("Injected"), std::string::npos);
}

}  // namespace
}  // namespace quillbeck::gateway
