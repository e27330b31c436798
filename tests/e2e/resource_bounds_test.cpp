// Resource bounds of the daemon under load.
//
// Mixed load (proxy, SDK socket, panel, live feed) in rounds, sampling the daemon's resident
// memory (/proc/PID/status) and open descriptors (/proc/PID/fd) once each round's connections
// have closed: across the later rounds neither keeps growing, and the database's write-ahead log
// stays bounded. CI: 4 rounds of 4 s. A manual run may lengthen it, e.g. ten minutes in rounds of
// a minute:
//   QB_SOAK_ROUNDS=10 QB_SOAK_ROUND_SECS=60 build/dev/tests/qb_e2e_test
//   --gtest_filter='ResourceBounds.*'
//
// Idle connections: 10,000 connections to the proxy that never send a byte (the listener's
// limit) do not keep other clients out. A manual run may change the count with
// QB_IDLE_CONNECTIONS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/load_support.hpp"

namespace quillbeck::e2e {
namespace {

constexpr const char* kLoadSdkToken = "qb-load-sdk-token";

// Samples once the descriptor count has stopped moving (the round's connections are closed).
ProcSample settled_sample(pid_t pid) {
  ProcSample last = sample_process(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ProcSample now = sample_process(pid);
    if (now.fds == last.fds) return now;
    last = now;
  }
  return last;
}

TEST(ResourceBounds, MemoryAndDescriptorsReachAPlateauUnderMixedLoad) {
  const long rounds = std::max(3L, env_size("QB_SOAK_ROUNDS", 4));
  const long secs = env_size("QB_SOAK_ROUND_SECS", 4);
  TempDir scratch;
  LoadProvider provider(scratch.path(), 3, 20);
  const std::string upstream = provider.base();
  ASSERT_FALSE(upstream.empty());
  LoadDaemonOptions options = open_panel_options(upstream);
  options.files = {
      {"auth.toml", std::string("[[key]]\nid = \"sdk\"\ntoken = \"") + kLoadSdkToken + "\"\n"}};
  LoadDaemon d(options);
  d.start();
  ASSERT_TRUE(d.ready()) << d.proc().out() << d.proc().err();
  const pid_t pid = d.proc().pid();

  std::vector<ProcSample> samples{settled_sample(pid)};
  // The database's write-ahead log: under steady load it starts over now and then, so its file
  // stays near the checkpoint threshold (16 MB) plus what the load writes while readers hold a
  // restart off. In a run of ten minutes or more the day holds millions of rows and the panel's
  // reports over it take a second or more, long enough to put some restarts off: the log then
  // reaches 90–140 MB before it starts over. Without restarts it grows by over 100 MB a minute.
  const auto wal = d.data() / "quillbeck.db-wal";
  std::uintmax_t largest_wal = 0;
  std::string figures = "start " + std::to_string(samples[0].rss_kb) + " kB/" +
                        std::to_string(samples[0].fds) + " fds";
  for (int round = 1; round <= rounds; ++round) {
    Background load(load_script("mixed_load.mjs", d.proxy_base() + " " + d.panel_base() + " " +
                                                      (d.data() / "quillbeck.sock").string() + " " +
                                                      kLoadSdkToken + " " + std::to_string(secs)),
                    scratch.path() / ("mixed-" + std::to_string(round) + ".out"));
    ASSERT_TRUE(load.wait(static_cast<int>(secs) + 120)) << load.out();
    const std::string out = load.out();
    // Every face was served, and nothing failed.
    EXPECT_NE(out.find("\"failures\":{}"), std::string::npos) << out;
    for (const char* kind : {"\"proxy\":0", "\"sdk\":0", "\"panel\":0", "\"feeds\":0"}) {
      EXPECT_EQ(out.find(kind), std::string::npos) << kind << " in " << out;
    }
    samples.push_back(settled_sample(pid));
    std::error_code ec;
    const std::uintmax_t wal_bytes = std::filesystem::file_size(wal, ec);
    if (!ec) largest_wal = std::max(largest_wal, wal_bytes);
    figures += ", round " + std::to_string(round) + " " + std::to_string(samples.back().rss_kb) +
               " kB/" + std::to_string(samples.back().fds) + " fds/" +
               std::to_string(ec ? 0 : wal_bytes >> 20) + " MB log";
    if (round == 1) std::printf("[ load    ] one round: %s", out.c_str());
  }
  std::printf("[ figures ] %s\n", figures.c_str());

  // The first rounds fill the database's page caches (2 MB for each pooled connection), the
  // pools and the allocator's arenas; after that the figures stay where they are. Descriptors
  // settle at once, give or take a pooled database connection opened late or a feed subscriber
  // that left (noticed at the next event, so a few may still be open when a round ends). Memory is
  // held to the last third of the rounds: a long manual run shows the plateau (ten rounds of a
  // minute grow by a few MB in all), a short CI run catches a leak of more than the allowance per
  // round.
  const ProcSample& last = samples.back();
  const ProcSample& third = samples[samples.size() - 1 - (samples.size() - 1) / 3];
  long most_fds = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); ++i)
    most_fds = std::max(most_fds, samples[i].fds);
  EXPECT_LE(last.fds, most_fds + 4) << figures;
  // Beyond the start: the database pool's connections (two descriptors each, eight at most),
  // file watchers, a few departed feed subscribers and the upstream connections kept for reuse
  // (each worker keeps those it made, up to 32 for the mock in all); a leak per connection would
  // be hundreds.
  EXPECT_LE(last.fds, samples.front().fds + 64) << figures;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow memory grows with every address ever used and is not given
  // back, so its figures only catch a gross leak.
  const long allowance = third.rss_kb / 4;
#else
  const long allowance = std::max(16 * 1024L, third.rss_kb / 10);
#endif
  EXPECT_LE(last.rss_kb - third.rss_kb, allowance) << figures;
  EXPECT_LT(largest_wal, std::uintmax_t{256} << 20) << figures;
  EXPECT_EQ(d.stop(), 0) << d.proc().err();
}

// Opens a TCP connection to addr:port without sending anything; -1 on failure.
int connect_idle(const std::string& addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ResourceBounds, IdleConnectionsAtTheLimitDoNotKeepOthersOut) {
  const long idle = env_size("QB_IDLE_CONNECTIONS", 10000);
  // The daemon's connection budget takes three quarters of its limit (less a small reserve):
  // enough for the proxy's limit of 10,000.
  const unsigned long daemon_files = static_cast<unsigned long>(idle) * 3 / 2 + 2048;
  const unsigned long own = raise_own_nofile();
  if (own < daemon_files) {
    GTEST_SKIP() << "open-file limit " << own << " is too low for " << idle << " connections";
  }
  TempDir scratch;
  LoadProvider provider(scratch.path(), 1, 1);
  const std::string upstream = provider.base();
  ASSERT_FALSE(upstream.empty());
  LoadDaemonOptions options;
  options.upstream = upstream;
  options.nofile = daemon_files;
  LoadDaemon d(options);
  d.start();
  ASSERT_TRUE(d.ready()) << d.proc().out() << d.proc().err();

  std::vector<int> conns;
  conns.reserve(static_cast<std::size_t>(idle));
  for (long i = 0; i < idle; ++i) {
    const int fd = connect_idle(d.addr(), 4748);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    conns.push_back(fd);
  }
  // The daemon has taken them all: it holds a descriptor for each.
  ASSERT_TRUE(eventually([&] { return sample_process(d.proc().pid()).fds >= idle; }))
      << sample_process(d.proc().pid()).fds;

  // Others are still served, each on a connection of its own, at once rather than when the
  // idle ones time out.
  constexpr int kOthers = 20;
  Background others(load_script("proxy_load.mjs",
                                d.proxy_base() + " " + std::to_string(kOthers) + " 1 other fresh"),
                    scratch.path() / "others.out");
  ASSERT_TRUE(others.wait(40)) << others.out();
  EXPECT_NE(others.out().find("\"answered\":" + std::to_string(kOthers) + ","), std::string::npos)
      << others.out();
  EXPECT_NE(others.out().find("\"whole\":" + std::to_string(kOthers) + ","), std::string::npos)
      << others.out();
  const long closed = static_cast<long>(std::count_if(conns.begin(), conns.end(), closed_by_peer));
  std::printf(
      "[ figures ] %ld idle connections held, %d others served, %ld idle ones closed "
      "to make room\n",
      idle, kOthers, closed);
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, idle / 2);
  for (int fd : conns) ::close(fd);
  EXPECT_EQ(d.stop(), 0) << d.proc().err();
}

}  // namespace
}  // namespace quillbeck::e2e
