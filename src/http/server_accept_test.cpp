// Accepting under pressure: failed accepts (the process out of descriptors) pause a listener
// without ending it, and listeners that share a connection budget keep within it while a flood
// on one leaves the other answering.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "core/test_log_capture.hpp"
#include "http/connection_budget.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"

namespace quillbeck::http {
namespace {

using testing::IoThreads;
using namespace std::chrono_literals;

Handler hello_app() {
  Router r;
  r.get("/hello",
        [](Request&) -> Task<Response> { co_return Response::text(bhttp::status::ok, "hello"); });
  return std::move(r).handler();
}

// A client socket made before the descriptor table fills, connected afterwards (connecting
// takes no descriptor). Reads time out after 10 s.
class Client {
 public:
  explicit Client(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect_tcp(unsigned short port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool connect_unix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until `marker` is seen, the peer closes or 10 s pass.
  std::string read_until(std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// Out of descriptors, a listener's accepts fail; it says so once, keeps trying after short
// pauses and serves the clients that waited once descriptors are free again. Both kinds of
// listener, TCP and Unix.
TEST(ServerAccept, AcceptErrorsPauseTheListenerWithoutEndingIt) {
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  for (const bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    auto log = core::testing::capture_target(kServerLogTarget);
    IoThreads io{2};
    Server server(io.executor(), hello_app());
    std::promise<core::Result<void, error_code>> ended;
    auto on_end = [&ended](std::exception_ptr, core::Result<void, error_code> r) {
      ended.set_value(r);
    };
    unsigned short port = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qb_accept_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    if (unix_socket) {
      std::filesystem::remove(path);
      auto acc = bind_unix(io.executor(), path);
      ASSERT_TRUE(acc.has_value());
      asio::co_spawn(io.executor(), server.serve(std::move(*acc)), on_end);
    } else {
      auto acc = bind_tcp(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
      ASSERT_TRUE(acc.has_value());
      port = acc->local_endpoint().port();
      asio::co_spawn(io.executor(), server.serve(std::move(*acc)), on_end);
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(unix_socket ? AF_UNIX : AF_INET));
    }

    testing::DescriptorsExhausted full(512);
    ASSERT_TRUE(full.exhausted());
    for (auto& c : clients) {
      ASSERT_TRUE(unix_socket ? c->connect_unix(path) : c->connect_tcp(port));
      ASSERT_TRUE(c->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    auto failed = [](const core::testing::LogLine& l) {
      return l.level == spdlog::level::warn &&
             l.message.find("http accept failed") != std::string::npos;
    };
    const bool seen = log->wait_for(failed, 10s);
    // Several retries happen meanwhile (the pauses start at 50 ms).
    std::this_thread::sleep_for(400ms);
    full.release();
    ASSERT_TRUE(seen);

    for (auto& c : clients) EXPECT_NE(c->read_until("hello").find("hello"), std::string::npos);
    EXPECT_EQ(log->count(spdlog::level::warn, "http accept failed"), 1u);
    EXPECT_EQ(log->count(spdlog::level::info, "http accepting again after"), 1u);
    EXPECT_EQ(server.connection_count(), 3u);

    server.stop();
    io.run(server.join());
    auto result = ended.get_future().get();
    EXPECT_TRUE(result.has_value());
    std::filesystem::remove_all(dir);
  }
}

// Opens a TCP connection to the port without sending anything; -1 on failure.
int connect_silent(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string get_hello(unsigned short port) {
  Client c(AF_INET);
  if (!c.connect_tcp(port) || !c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
  return c.read_until("hello");
}

// Two servers draw from one budget of 12 (each keeps a reserve of 3 while it uses less). A flood
// of silent connections on the first fills its share, never the budget: the second keeps
// answering, and a newcomer on the first is answered too, in place of its oldest silent one.
TEST(ServerAccept, ListenersSharingABudgetStayWithinIt) {
  auto budget = ConnectionBudget::make(12);
  IoThreads io{2};
  ServerOptions opts;
  opts.budget = budget;
  Server flooded(io.executor(), hello_app(), opts);
  Server other(io.executor(), hello_app(), opts);
  const auto flooded_port = testing::serve_on_loopback(flooded, io.executor());
  const auto other_port = testing::serve_on_loopback(other, io.executor());
  ASSERT_NE(flooded_port, 0);
  ASSERT_NE(other_port, 0);

  std::vector<int> flood;
  std::size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_silent(flooded_port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    std::this_thread::sleep_for(5ms);
    most = std::max(most, flooded.connection_count() + other.connection_count());
    EXPECT_LE(budget->held(), budget->total());
  }
  // Its share: the budget less the other's reserve.
  for (int i = 0; i < 500 && flooded.connection_count() < 9; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(flooded.connection_count(), 9u);
  EXPECT_LE(most, 12u);

  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(get_hello(other_port).find("hello"), std::string::npos) << i;
  }
  EXPECT_NE(get_hello(flooded_port).find("hello"), std::string::npos);
  EXPECT_LE(flooded.connection_count(), 9u);
  EXPECT_LE(budget->held(), budget->total());

  for (int fd : flood) ::close(fd);
  flooded.stop();
  other.stop();
  io.run(flooded.join());
  io.run(other.join());
}

}  // namespace
}  // namespace quillbeck::http
