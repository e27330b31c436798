#pragma once
// Helpers shared by the HTTP toolkit's tests: an io_context on worker threads, running a
// coroutine to completion from the test thread, raw sockets, a hand-written HTTP peer, shell
// commands and an nginx peer started on loopback in a temporary directory.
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

#include "http/common.hpp"
#include "http/server.hpp"

namespace quillbeck::http::testing {

// An io_context run by a few threads for the life of the object.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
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
  void run(Task<void> task) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(asio::make_strand(ctx_), std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    fut.get();
  }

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
inline CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A blocking loopback connection for sending raw bytes.
class RawConn {
 public:
  explicit RawConn(unsigned short port) : sock_(ctx_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) {
    error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void shutdown_send() {
    error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  // Everything until the peer closes (or 10 s pass without data).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `marker` has been seen (or the peer closes).
  std::string read_until(std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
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
  std::string lower = got.substr(0, end);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  explicit RawPeer(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~RawPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  // Waits until `n` connections have been served and closed.
  void wait_closed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ >= n; });
  }
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Reads one request (see read_http_request).
  static std::optional<std::string> read_request(Socket& s) { return read_http_request(s); }
  static void send(Socket& s, std::string_view bytes) {
    error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Waits until the other side closes the connection.
  static void wait_for_close(Socket& s) {
    char buf[1024];
    error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
  }

 private:
  void loop() {
    for (;;) {
      Socket s(ctx_);
      error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      timeval tv{10, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve_(s);
      s.close(ec);
      {
        std::lock_guard lock(mu_);
        ++closed_;
      }
      cv_.notify_all();
    }
  }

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
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbhttp-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A free TCP port on 127.0.0.1 (bound, then released).
inline unsigned short free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

// Waits until something accepts connections on the port.
inline bool wait_for_port(unsigned short port, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool.
struct TestCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
inline std::optional<TestCert> make_test_cert(const std::filesystem::path& dir) {
  TestCert c{dir / "cert.pem", dir / "key.pem"};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    c.key.string() + " -out " + c.cert.string() + " >/dev/null 2>&1";
  if (run_command(cmd).status != 0) return std::nullopt;
  return c;
}

// nginx in the foreground with a configuration written to a temporary directory; the server
// blocks given are placed inside `http { }`. Stopped when the object goes.
class Nginx {
 public:
  explicit Nginx(const std::string& http_block, int workers = 1) {
    auto conf = dir_.path() / "nginx.conf";
    std::filesystem::create_directories(dir_.path() / "logs");
    std::ofstream(conf) << "worker_processes " << workers << ";\n"
                        << "error_log " << (dir_.path() / "logs/error.log").string() << ";\n"
                        << "pid " << (dir_.path() / "nginx.pid").string() << ";\n"
                        << "events { worker_connections 4096; }\n"
                        << "http {\n access_log off;\n"
                        << " client_body_temp_path " << (dir_.path() / "body").string() << ";\n"
                        << " proxy_temp_path " << (dir_.path() / "proxy").string() << ";\n"
                        << " fastcgi_temp_path " << (dir_.path() / "fcgi").string() << ";\n"
                        << " uwsgi_temp_path " << (dir_.path() / "uwsgi").string() << ";\n"
                        << " scgi_temp_path " << (dir_.path() / "scgi").string() << ";\n"
                        << http_block << "\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string p = dir_.path().string();
      std::string c = conf.string();
      ::execlp("nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-g", "daemon off;",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Binds a listener on 127.0.0.1 (a free port) and starts `server` on it; returns the port, or 0
// when binding failed.
inline unsigned short serve_on_loopback(Server& server, asio::any_io_executor ex) {
  auto acc = bind_tcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!acc) return 0;
  const unsigned short port = acc->local_endpoint().port();
  asio::co_spawn(ex, server.serve(std::move(*acc)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});
  return port;
}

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

inline bool have_tool(const char* name) {
  return run_command(std::string("command -v ") + name + " >/dev/null 2>&1 && echo y").out == "y\n";
}

}  // namespace quillbeck::http::testing
