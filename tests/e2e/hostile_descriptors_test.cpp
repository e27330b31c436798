// A daemon short of descriptors (an open-file limit of 256) and flooded with connections from a
// hostile neighbour on loopback:
// - idle connections on the proxy, the panel and the SDK socket at once: the three keep answering
//   during the flood (within the connection budget: no accept ever runs out of descriptors) and
//   after it ends;
// - connections that each send one byte and stall (10,000 by default, QB_ONE_BYTE_CONNECTIONS
//   changes it): a newcomer is still answered, in place of the oldest of them.
// Each prints its figures. Every loop is bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/load_support.hpp"

namespace quillbeck::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kDaemonFiles = 256;
constexpr const char* kSdkToken = "qb-hostile-sdk-token";

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Connects `fd` to `sa` within 5 s; the socket is blocking afterwards, its reads and writes time
// out after 10 s. Closes it and returns -1 on failure.
int finish_connect(int fd, const sockaddr* sa, socklen_t len) {
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (::connect(fd, sa, len) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, 5000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

int open_tcp(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return finish_connect(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                        reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int open_unix(const fs::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return finish_connect(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                        reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// Sends a GET on `fd` and returns the status of the answer, 0 when none came within 10 s.
// Closes fd.
int get_status(int fd, const std::string& target, const std::string& headers = "") {
  if (fd < 0) return 0;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                          "Connection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[1024];
    while (got.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

// Closes the connections the daemon has closed; returns how many.
long sweep(std::vector<int>& conns) {
  long closed = 0;
  std::erase_if(conns, [&](int fd) {
    if (!closed_by_peer(fd)) return false;
    ::close(fd);
    ++closed;
    return true;
  });
  return closed;
}

class HostileDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    own_files_ = raise_own_nofile();
    LoadDaemonOptions options = open_panel_options("http://127.0.0.1:9");
    options.files = {
        {"auth.toml", std::string("[[key]]\nid = \"sdk\"\ntoken = \"") + kSdkToken + "\"\n"}};
    options.nofile = kDaemonFiles;
    d_ = std::make_unique<LoadDaemon>(options);
    d_->start();
    ASSERT_TRUE(d_->ready()) << d_->proc().out() << d_->proc().err();
  }
  void TearDown() override {
    if (d_) {
      EXPECT_EQ(d_->proc().out().find("accept failed"), std::string::npos) << d_->proc().out();
      EXPECT_EQ(d_->stop(), 0) << d_->proc().err();
    }
  }

  int proxy_health() { return get_status(open_tcp(d_->addr(), 4748), "/proxy/health"); }
  int panel_health() { return get_status(open_tcp(d_->addr(), 4747), "/api/health"); }
  int sdk_health() {
    return get_status(open_unix(d_->data() / "quillbeck.sock"), "/v1/health",
                      std::string("Authorization: Bearer ") + kSdkToken + "\r\n");
  }
  // The three answers, each with the time it took: "proxy 200 in 3 ms, ...".
  std::string all_three(bool& all_ok) {
    std::string text;
    all_ok = true;
    const std::pair<const char*, int (HostileDescriptors::*)()> probes[] = {
        {"proxy", &HostileDescriptors::proxy_health},
        {"panel", &HostileDescriptors::panel_health},
        {"sdk", &HostileDescriptors::sdk_health}};
    for (const auto& [name, probe] : probes) {
      const auto t = Clock::now();
      const int status = (this->*probe)();
      all_ok = all_ok && status == 200;
      text += std::string(text.empty() ? "" : ", ") + name + " " + std::to_string(status) +
              " in " + std::to_string(ms_since(t)) + " ms";
    }
    return text;
  }

  unsigned long own_files_ = 0;
  std::unique_ptr<LoadDaemon> d_;
};

TEST_F(HostileDescriptors, IdleFloodOnEveryListenerLeavesThemAnswering) {
  constexpr long kFlood = 1500;  // several times what the daemon may hold
  if (own_files_ < kFlood + 256) GTEST_SKIP() << "open-file limit " << own_files_;
  bool ok = false;
  const std::string before = all_three(ok);
  ASSERT_TRUE(ok) << before;

  std::vector<int> conns;
  long made = 0, failed = 0, closed = 0, most_fds = 0;
  const auto start = Clock::now();
  for (long i = 0; i < kFlood && ms_since(start) < 120000; ++i) {
    const int fd = i % 3 == 0   ? open_tcp(d_->addr(), 4748)
                   : i % 3 == 1 ? open_tcp(d_->addr(), 4747)
                                : open_unix(d_->data() / "quillbeck.sock");
    if (fd < 0) {
      ++failed;
      continue;
    }
    ++made;
    conns.push_back(fd);
    if (i % 100 == 99) {
      closed += sweep(conns);
      most_fds = std::max(most_fds, sample_process(d_->proc().pid()).fds);
    }
  }
  const std::string during = all_three(ok);
  EXPECT_TRUE(ok) << during;
  closed += sweep(conns);
  most_fds = std::max(most_fds, sample_process(d_->proc().pid()).fds);
  const long held = static_cast<long>(conns.size());
  for (int fd : conns) ::close(fd);
  conns.clear();

  bool after_ok = false;
  std::string after;
  // The daemon notices the closed connections as it reads them: the first answers may wait on
  // nothing, but a few tries give them time.
  for (int i = 0; i < 50 && !after_ok; ++i) after = all_three(after_ok);
  EXPECT_TRUE(after_ok) << after;
  EXPECT_LT(most_fds, static_cast<long>(kDaemonFiles));
  std::printf(
      "[ figures ] open-file limit %lu: %ld idle connections made in %ld ms (%ld refused), %ld "
      "closed by the daemon to make room, %ld still held at the end; the daemon's descriptors "
      "peaked at %ld; before: %s; during: %s; after: %s\n",
      kDaemonFiles, made, ms_since(start), failed, closed, held, most_fds, before.c_str(),
      during.c_str(), after.c_str());
}

TEST_F(HostileDescriptors, OneByteConnectionsDoNotLockANewcomerOut) {
  const long count = env_size("QB_ONE_BYTE_CONNECTIONS", 10000);
  if (own_files_ < 1024) GTEST_SKIP() << "open-file limit " << own_files_;
  std::vector<int> conns;
  long made = 0, failed = 0, closed = 0;
  const auto start = Clock::now();
  for (long i = 0; i < count && ms_since(start) < 180000; ++i) {
    const int fd = open_tcp(d_->addr(), 4748);
    if (fd < 0 || ::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      if (fd >= 0) ::close(fd);
      ++failed;
      continue;
    }
    ++made;
    conns.push_back(fd);
    // The daemon closes the oldest for each newcomer; this side lets go of those too.
    if (i % 200 == 199 || conns.size() + 64 > own_files_) closed += sweep(conns);
  }
  const long flood_ms = ms_since(start);
  const auto t = Clock::now();
  const int newcomer = proxy_health();
  const long newcomer_ms = ms_since(t);
  closed += sweep(conns);
  std::printf(
      "[ figures ] %ld one-byte connections in %ld ms (%ld failed), %ld closed by the daemon for "
      "newcomers, %zu still open; a newcomer's health check: %d in %ld ms\n",
      made, flood_ms, failed, closed, conns.size(), newcomer, newcomer_ms);
  EXPECT_EQ(newcomer, 200);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(closed, made - static_cast<long>(kDaemonFiles));
  for (int fd : conns) ::close(fd);
}

}  // namespace
}  // namespace quillbeck::e2e
