// The Unix-socket listener: the socket file's lifecycle and mode, and the calling process
// attached to each connection.
#include "sdk_api/uds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "sdk_api/peer_capture.hpp"
#include "sdk_api/test_support.hpp"

// POSIX leaves this declaration to the program; posix_spawn below gets it as the child's
// environment.
extern char** environ;

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;
using testing::query_int;
using testing::query_text;
namespace fs = std::filesystem;

// A listener over an empty state, for the file-handling cases.
core::Result<uds::UdsListener, std::error_code> bind_at(testing::IoThreads& io,
                                                        const fs::path& path) {
  // An empty state is enough because these cases request nothing that needs a store. The null
  // labels also exercise the default that bind() puts in.
  return uds::UdsListener::bind(io.executor(), path, std::make_shared<const SdkApiState>(),
                                nullptr);
}

// Leaves a socket file at path, as a process that ended without cleaning up would.
void leave_stale_socket(const fs::path& path) {
  // Closing a bound Unix socket does not unlink its file, and that leftover is exactly what the
  // caller wants.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf bounds the copy to sun_path and always ends it with a zero byte; a longer path would
  // be cut.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a link to a socket would be reported as a link and fail the
  // socket check.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode;
}

TEST(UdsListener, ReplacesAStaleSocketWithAnOwnerOnlyOneWhateverTheUmask) {
  testing::IoThreads io;
  http::testing::TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  leave_stale_socket(path);
  // A zero mask takes no bits away, so the 0600 checked below can only come from the listener
  // itself.
  const mode_t old = ::umask(0);
  auto listener = bind_at(io, path);
  ::umask(old);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  // 07777 keeps the permission, set-id and sticky bits and drops the file type, so an unexpected
  // special bit fails as well.
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_EQ(::umask(old), old);  // the process's mask is back as it was

  core::CancellationToken stop;
  std::promise<bool> done;
  // The listener is a parameter and not a capture, so the coroutine frame owns it until serving
  // ends.
  auto serve = [](uds::UdsListener l, core::CancellationToken s) -> http::Task<bool> {
    co_return (co_await l.serve(std::move(s))).has_value();
  };
  // If the coroutine throws, the handler gets a default false, so the future still completes and
  // the check below fails instead of hanging.
  boost::asio::co_spawn(io.executor(), serve(std::move(*listener), stop),
                        [&](std::exception_ptr, bool ok) { done.set_value(ok); });
  // The socket already listens once bind() has returned, so this request may arrive before the
  // first accept and simply wait in the backlog.
  EXPECT_EQ(testing::curl(path.string(), "GET", "/v1/about").status, 200);
  stop.cancel();
  EXPECT_TRUE(done.get_future().get());
  // symlink_status looks at the name itself, so even a dangling link left at the path would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// In each case remove_stale() reports no error and leaves the path as it is, so the failure comes
// from the bind; the checks after it show that the operator's entry survived.
TEST(UdsListener, LeavesWhatIsNotASocketAndFails) {
  testing::IoThreads io;
  http::testing::TempDir dir;
  const fs::path as_dir = dir.path() / "d.sock";
  fs::create_directory(as_dir);
  EXPECT_FALSE(bind_at(io, as_dir));
  EXPECT_TRUE(fs::is_directory(as_dir));

  // The target does not exist, so stat fails as if the path were free, yet the link still occupies
  // the name and the bind refuses it.
  const fs::path dangling = dir.path() / "l.sock";
  fs::create_symlink(dir.path() / "missing", dangling);
  EXPECT_FALSE(bind_at(io, dangling));
  EXPECT_TRUE(fs::is_symlink(dangling));

  const fs::path file = dir.path() / "f.sock";
  std::ofstream(file) << "operator's file";
  EXPECT_FALSE(bind_at(io, file));
  EXPECT_TRUE(fs::is_regular_file(file));

  EXPECT_FALSE(bind_at(io, dir.path() / "no-such-dir" / "s.sock"));
  // On Linux sun_path holds 108 bytes, so a name of 120 characters cannot fit whatever the
  // directory.
  EXPECT_FALSE(bind_at(io, dir.path() / std::string(120, 'x')));
}

// Compares two requests on one connection of the test process with one from a curl child, reading
// back the identity that was stored with each spend event.
TEST(UdsListener, EachConnectionCarriesItsOwnProcess) {
  char self[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string exe(self, static_cast<std::size_t>(n));
  Harness::Options opts;
  opts.labels = {{"qb_sdk_api_test", "sdk-tests"}};
  Harness h(opts);

  // Two requests on one connection of this process.
  testing::UnixConn conn(h.path());
  ASSERT_TRUE(conn.connected());
  // Each answer is read before the next request is sent, so both requests run one after the other
  // on the same kept-open connection.
  for (const std::string id : {"same-1", "same-2"}) {
    const std::string body =
        R"({"agent_id":"a","provider":"p","source":"sdk_ts","estimated_cost_cents":1,)"
        R"("decision":"allowed","outcome":"success","request_id":")" +
        id + "\"}";
    conn.send(
        "POST /v1/spend/observe HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qbk_legacy\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(conn.read_until("\r\n\r\n").find("204"), std::string::npos);
  }
  // And one from curl.
  EXPECT_EQ(h.call("POST", "/v1/spend/observe",
                   std::string(R"({"agent_id":"a","provider":"p","source":"sdk_ts",)"
                               R"("estimated_cost_cents":1,"decision":"d","outcome":"success",)"
                               R"("request_id":"curl"})"))
                .status,
            204);
  // The rows may appear after the 204 answers, so poll for them: two from this process and one
  // from curl make 3.
  ASSERT_TRUE(testing::eventually(
      [&] { return query_int(h.pool(), "SELECT COUNT(*) FROM spend_events") == 3; }));
  // In SQL, joining with NULL gives NULL, which COUNT(DISTINCT) skips. The result 1 therefore
  // means that the rows do not disagree and that at least one has all three columns; if both
  // lacked one, it would be 0.
  EXPECT_EQ(query_text(h.pool(),
                       "SELECT COUNT(DISTINCT peer_pid || peer_exe || peer_app) FROM spend_events "
                       "WHERE id LIKE 'same-%'"),
            "1");
  EXPECT_EQ(query_int(h.pool(), "SELECT peer_pid FROM spend_events WHERE id = 'same-1'"),
            ::getpid());
  EXPECT_EQ(query_text(h.pool(), "SELECT peer_exe FROM spend_events WHERE id = 'same-1'"), exe);
  EXPECT_EQ(query_text(h.pool(), "SELECT peer_app FROM spend_events WHERE id = 'same-1'"),
            "sdk-tests");
  // curl is a child process with a connection of its own, so it must not inherit the identity seen
  // on the first connection.
  EXPECT_NE(query_int(h.pool(), "SELECT peer_pid FROM spend_events WHERE id = 'curl'"), ::getpid());
  // curl matches no label of ours; its path is kept without one (or with a built-in one).
  EXPECT_NE(query_text(h.pool(), "SELECT peer_exe FROM spend_events WHERE id = 'curl'")
                .value_or("")
                .find("curl"),
            std::string::npos);
}

TEST(PeerCapture, FromASocketDescriptor) {
  // Both ends of the pair are created here, so the peer's credentials are those of this very
  // process.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto p = peer_capture::capture(fds[0], {{"qb_sdk_api_test", "tests"}});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_EQ(p->uid, ::getuid());
  EXPECT_EQ(p->app, "tests");
  // Not a socket: no credentials.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(peer_capture::capture(null_fd, {}));
  ::close(null_fd);
}

TEST(PeerCapture, GoneAndDeletedExecutables) {
  // A process that no longer exists: pid and uid only.
  core::PeerInfo gone = peer_capture::finish({0x7ffffff0, 42, 42}, {});
  // 0x7ffffff0 is 2147483632, far above the largest pid Linux hands out (4194304), so no running
  // process can match. With no executable to read there is nothing to label either, and both
  // optionals stay empty.
  EXPECT_EQ(gone, (core::PeerInfo{0x7ffffff0, 42, std::nullopt, std::nullopt}));

  // A process whose executable was deleted after it started: the kernel's text, marker
  // included, and the label matched against it.
  http::testing::TempDir dir;
  const fs::path copy = dir.path() / "doomed-sleep";
  // A private copy is started, so that deleting the executable does not touch the system's own
  // tool.
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  pid_t child = 0;
  // The argument array takes pointers to mutable characters, hence a named string and a char array
  // instead of literals.
  std::string path = copy.string();
  // Thirty seconds outlast the capture, and the child ends by itself if the test dies before
  // killing it.
  char arg1[] = "30";
  char* argv[] = {path.data(), arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // Must follow the spawn, which needs the file. The running process keeps the deleted file open,
  // and Linux then appends " (deleted)" to the target of its exe link.
  fs::remove(copy);
  core::PeerInfo p =
      peer_capture::finish({child, ::getuid(), ::getgid()}, {{"sleep (deleted)", "deleted-label"}});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is already killed and reaped at this point, so a failing assertion leaves no process
  // behind.
  ASSERT_TRUE(p.exe);
  EXPECT_EQ(*p.exe, copy.string() + " (deleted)");
  EXPECT_EQ(p.app, "deleted-label");
}

TEST(UdsListener, StopRemovesTheFileAndClosesIdleConnections) {
  Harness h;
  testing::UnixConn idle(h.path());
  ASSERT_TRUE(idle.connected());
  // With no head time limit, the server would wait for the rest of this request indefinitely; only
  // the stop can end it.
  testing::UnixConn half(h.path());
  half.send("GET /v1/about HTTP/1.1\r\nHo");  // a head that never ends
  // Give the server a moment to accept both; stopping must not wait for either.
  ASSERT_EQ(testing::curl(h.path(), "GET", "/v1/about").status, 200);
  EXPECT_TRUE(h.stop());
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.path())));
  EXPECT_TRUE(idle.closed_by_peer());
  // With the file gone, a new client finds nothing to connect to at the path.
  EXPECT_FALSE(testing::UnixConn(h.path()).connected());
}

// Out of descriptors, the socket's accepts fail: the listener keeps going and serves the
// caller that waited once descriptors are free again, and every caller after it.
TEST(UdsListener, RunningOutOfDescriptorsDoesNotEndIt) {
  if (http::testing::kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  Harness h;
  // Created before the descriptors run out, as no socket could be opened afterwards; connect and
  // send need no new one.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Ten seconds bound the recv below, so a listener that had given up fails the test instead of
  // hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", h.path().c_str());
  {
    // Holds the descriptors until the block ends; leaving the block is what lets accepting succeed
    // again.
    http::testing::DescriptorsExhausted full(512);
    ASSERT_TRUE(full.exhausted());
    // The kernel completes the connection into the listen backlog without an accept and buffers
    // the bytes sent, so both calls succeed while the server can accept nothing.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /v1/about HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepts fail meanwhile
  }
  char buf[64] = {};
  // One byte of the zeroed buffer stays unused, so the text is terminated. The status line fits in
  // the first 63 bytes.
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  EXPECT_GT(n, 0);
  // rfind with position 0 matches only at the start of the text.
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
  EXPECT_EQ(testing::curl(h.path(), "GET", "/v1/about").status, 200);
}

// The header holds a valid token followed by byte 0x01. The token must not be accepted with that
// byte trimmed off; any 4xx will do, whichever layer refuses.
TEST(UdsListener, HeadersWithControlBytesAreNotAKey) {
  Harness h;
  testing::UnixConn conn(h.path());
  conn.send(
      std::string("GET /v1/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qbk_legacy\x01"
                  "\r\n\r\n"));
  const std::string answer = conn.read_until("\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 4"), std::string::npos) << answer;
}

TEST(UdsListener, AnotherUserCannotConnectAndIsSeenAsItself) {
  if (::getuid() != 0 || !http::testing::have_tool("setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  Harness h;
  // Opens the directory to 0755 so that the other user can reach the socket; otherwise the refusal
  // could come from the directory and prove nothing about the socket's own mode.
  fs::permissions(h.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string observe =
      R"({"agent_id":"a","provider":"p","source":"sdk_ts","estimated_cost_cents":1,)"
      R"("decision":"d","outcome":"success","request_id":"nobody"})";
  Answer refused =
      testing::curl(h.path(), "POST", "/v1/spend/observe", observe,
                    {testing::bearer(testing::kLegacyToken)}, "application/json", as_nobody);
  EXPECT_EQ(refused.status, 0);  // the 0600 socket: the connection itself is refused

  // Opened up by hand, the other user's request carries its own identity.
  fs::permissions(h.path(), fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::others_read | fs::perms::others_write);
  Answer served =
      testing::curl(h.path(), "POST", "/v1/spend/observe", observe,
                    {testing::bearer(testing::kLegacyToken)}, "application/json", as_nobody);
  EXPECT_EQ(served.status, 204);
  // A count of exactly 1 also shows that the refused call stored nothing.
  ASSERT_TRUE(testing::eventually(
      [&] { return query_int(h.pool(), "SELECT COUNT(*) FROM spend_events") == 1; }));
  // 65534 is the uid passed to setpriv, while the server itself runs as 0, so the value can only
  // come from the peer.
  EXPECT_EQ(query_int(h.pool(), "SELECT peer_uid FROM spend_events"), 65534);
}

}  // namespace
}  // namespace quillbeck::sdk_api
