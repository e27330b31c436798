/*
 * Test support built on blocking calls and background threads, so a test can drive asynchronous
 * code from its own thread. IoThreads runs a context on workers and turns a coroutine into a
 * blocking call, while RawConn and RawPeer exchange raw bytes as client and server. Shell
 * commands, certificates and nginx run as child processes. Cleanup hangs on destructors: each one
 * stops its thread or process before the members that it uses go away.
 */
#include "http/test_util.hpp"

namespace quillbeck::http::testing {

// The work guard is taken before a thread starts; without it ctx_.run() would return at once,
// because no work is queued yet.
IoThreads::IoThreads(int threads) : guard_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoThreads::~IoThreads() {
  // Dropping the guard alone would let run() go on until pending work ends, so stop() makes the
  // workers return even with operations outstanding. The join must come last, as destroying a
  // joinable std::thread terminates the process.
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

void IoThreads::run(Task<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  // The handler refers to a promise on this stack frame, which stays alive because fut.get()
  // blocks until the promise is set. An exception from the task is rethrown to the caller. Don't
  // call this from a worker thread: it would block a thread that the task may need.
  asio::co_spawn(asio::make_strand(ctx_), std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  fut.get();
}

CommandResult run_command(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed popen leaves the defaults: status -1 and empty output.
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

RawConn::RawConn(unsigned short port) : sock_(ctx_) {
  // This overload of connect throws on failure, so a constructed object is connected.
  sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawConn::send(std::string_view bytes) {
  error_code ec;
  // The error is dropped, so a peer that closes early doesn't make the test throw here; the test
  // sees it in what it reads afterwards.
  asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
}

void RawConn::shutdown_send() {
  error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

std::string RawConn::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    // End of stream gives 0, and an error or the receive timeout gives -1. All of them end the
    // loop, and the bytes received so far are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawConn::read_until(std::string_view marker) {
  std::string out;
  char buf[4096];
  // The search covers the whole text again after each read, so a marker split over two reads is
  // found. The result can hold bytes past the marker, and these are not kept for a later read.
  while (out.find(marker) == std::string::npos) {
    ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

RawPeer::RawPeer(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
  // Started in the body, when the other members are ready. The acceptor already listens by then,
  // so url() is usable as soon as the constructor returns.
  thread_ = std::thread([this] { loop(); });
}

RawPeer::~RawPeer() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  // Waits for a serve_ call in progress, so that callback has to return before destruction can
  // finish.
  thread_.join();
}

std::string RawPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
         std::string(path);
}

void RawPeer::wait_closed(int n) {
  std::unique_lock lock(mu_);
  // closed_ counts from construction and is never reset, so n is a running total and not a number
  // of further connections.
  cv_.wait(lock, [&] { return closed_ >= n; });
}

int RawPeer::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<std::string> RawPeer::read_request(Socket& s) { return read_http_request(s); }

void RawPeer::send(Socket& s, std::string_view bytes) {
  error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
}

void RawPeer::wait_for_close(Socket& s) {
  char buf[1024];
  error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
}

void RawPeer::loop() {
  for (;;) {
    Socket s(ctx_);
    error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serve_(s);
    // Closed before it is counted, so whoever wakes in wait_closed finds the socket really closed.
    s.close(ec);
    {
      std::lock_guard lock(mu_);
      ++closed_;
    }
    cv_.notify_all();
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbhttp-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
  // buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

unsigned short free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

bool wait_for_port(unsigned short port, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context ctx;
    // Each attempt uses a new socket, since one whose connect failed can't be relied on for
    // another try.
    asio::ip::tcp::socket s(ctx);
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<TestCert> make_test_cert(const std::filesystem::path& dir) {
  TestCert c{dir / "cert.pem", dir / "key.pem"};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    c.key.string() + " -out " + c.cert.string() + " >/dev/null 2>&1";
  if (run_command(cmd).status != 0) return std::nullopt;
  return c;
}

Nginx::Nginx(const std::string& http_block, int workers) {
  auto conf = dir_.path() / "nginx.conf";
  std::filesystem::create_directories(dir_.path() / "logs");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the fork below.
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
  // Parent and child both set the group, so it exists whichever runs first. The destructor signals
  // the whole group by its negative id, which reaches the nginx workers too.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

Nginx::~Nginx() {
  // Waiting here means nginx has exited before dir_, destroyed after this body, removes its files.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

unsigned short serve_on_loopback(Server& server, asio::any_io_executor ex) {
  auto acc = bind_tcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!acc) return 0;
  // Read before the acceptor is moved into the server's coroutine.
  const unsigned short port = acc->local_endpoint().port();
  asio::co_spawn(ex, server.serve(std::move(*acc)),
                 [](std::exception_ptr, core::Result<void, error_code>) {});
  return port;
}

bool have_tool(const char* name) {
  // The lookup's own output is discarded, so "y" appears only if the shell found the name.
  return run_command(std::string("command -v ") + name + " >/dev/null 2>&1 && echo y").out == "y\n";
}

}  // namespace quillbeck::http::testing
