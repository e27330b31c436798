#pragma once
// Helpers shared by the HTTP toolkit's tests: an io_context on worker threads, running a
// coroutine to completion from the test thread, raw sockets, a hand-written HTTP peer, shell
// commands and an nginx peer started on loopback in a temporary directory. Compiled once in
// test_util.cpp (qb_http_testing); only the templates are defined here.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "http/common.hpp"
#include "http/server.hpp"

namespace quillbeck::http::testing {

// An io_context run by a few threads for the life of the object.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs the coroutine on a fresh strand and waits for its value on the calling thread.
  template <class T>
  T run(Task<T> task) {
    std::promise<std::optional<T>> done;
    auto fut = done.get_future();
    asio::co_spawn(asio::make_strand(ctx_), wrap(std::move(task)),
                   [&done](std::exception_ptr e, std::optional<T> v) {
                     if (e) {
                       done.set_exception(e);
                     } else {
                       done.set_value(std::move(v));
                     }
                   });
    return std::move(*fut.get());
  }
  void run(Task<void> task);

 private:
  template <class T>
  static Task<std::optional<T>> wrap(Task<T> t) {
    co_return co_await std::move(t);
  }
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
CommandResult run_command(const std::string& cmd);

// A blocking loopback connection for sending raw bytes.
class RawConn {
 public:
  explicit RawConn(unsigned short port);
  void send(std::string_view bytes);
  void shutdown_send();
  // Everything until the peer closes (or 10 s pass without data).
  std::string read_all();
  // Reads until `marker` has been seen (or the peer closes).
  std::string read_until(std::string_view marker);
  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::socket sock_;
};

// Reads one request from a blocking stream socket: its head and the body its Content-Length
// announces. Nothing when the connection ends first.
template <class Stream>
std::optional<std::string> read_http_request(Stream& s) {
  std::string got;
  char buf[4096];
  error_code ec;
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) return std::nullopt;
    got.append(buf, n);
  }
  std::size_t length = 0;
  const std::string lower = core::ascii_lower(std::string_view(got).substr(0, end));
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 17));
  }
  while (got.size() < end + 4 + length) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) return std::nullopt;
    got.append(buf, n);
  }
  return got;
}

// A hand-written HTTP peer on loopback, for answers a real server would not give: one thread
// accepts connections one after another and hands each to `serve`, which talks with blocking
// calls (reads time out after 10 s). Stops when destroyed.
class RawPeer {
 public:
  using Socket = asio::ip::tcp::socket;
  explicit RawPeer(std::function<void(Socket&)> serve);
  ~RawPeer();
  std::string url(std::string_view path = "/") const;
  // Waits until `n` connections have been served and closed.
  void wait_closed(int n);
  int closed();

  // Reads one request (see read_http_request).
  static std::optional<std::string> read_request(Socket& s);
  static void send(Socket& s, std::string_view bytes);
  // Waits until the other side closes the connection.
  static void wait_for_close(Socket& s);

 private:
  void loop();

  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_{ctx_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::function<void(Socket&)> serve_;
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  int closed_ = 0;
  std::thread thread_;
};

// A temporary directory removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A free TCP port on 127.0.0.1 (bound, then released).
unsigned short free_port();

// Waits until something accepts connections on the port.
bool wait_for_port(unsigned short port, std::chrono::seconds limit = std::chrono::seconds(10));

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool.
struct TestCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
std::optional<TestCert> make_test_cert(const std::filesystem::path& dir);

// nginx in the foreground with a configuration written to a temporary directory; the server
// blocks given are placed inside `http { }`. Stopped when the object goes.
class Nginx {
 public:
  explicit Nginx(const std::string& http_block, int workers = 1);
  ~Nginx();
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Binds a listener on 127.0.0.1 (a free port) and starts `server` on it; returns the port, or 0
// when binding failed.
unsigned short serve_on_loopback(Server& server, asio::any_io_executor ex);

bool have_tool(const char* name);

// Whether the sanitizers' checks run in this build. They test memory through a pipe, so in a
// process out of descriptors they report errors that are not there: tests that exhaust the
// descriptor table skip under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Lowers the soft open-file limit and takes every descriptor below it, so that the next
// accept of the process fails with "too many open files"; gives all back when destroyed.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(rlim_t limit) {
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    taken_.push_back(base);
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = true;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (rlim_t i = 0; i < limit; ++i) {
      const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { release(); }
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> taken_;
  bool exhausted_ = false;
};

}  // namespace quillbeck::http::testing
