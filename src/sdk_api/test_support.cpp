/*
 * Runs the API for tests inside the test process and talks to it as an outside client would. The
 * harness builds the shared state, lets the test adjust it, and only then binds the socket and
 * serves, because requests read that state without locking. Stopping cancels the listener's token
 * and waits on a future which the serving coroutine fulfils as it ends. Ordinary requests go
 * through a curl command whose output is split into status, type and body, while a raw socket
 * client sends bytes as they are.
 */
#include "sdk_api/test_support.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace quillbeck::sdk_api::testing {

// Inside single quotes the shell treats nothing as special except the closing quote. Each quote in
// the text therefore closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'. An empty argument becomes '' and is not lost.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `prefix` and `method` enter the shell command unquoted, so that a prefix can be a command with
// its own arguments. Both must be plain text from the test itself.
Answer curl(const std::string& socket, const std::string& method, const std::string& path,
            const std::optional<std::string>& body, const std::vector<std::string>& headers,
            const std::string& content_type, const std::string& prefix) {
  http::testing::TempDir dir;
  // A command run as another user must read and write the exchange files.
  if (!prefix.empty()) std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto out_file = dir.path() / "out";
  // The response body goes to a file, so standard output holds only the -w line, such as "200
  // application/json".
  std::string cmd = prefix + "curl -s -S --max-time 60 --unix-socket " + quote(socket) + " -X " +
                    method + " -o " + quote(out_file.string()) +
                    " -w '%{http_code} %{content_type}'";
  for (const auto& h : headers) cmd += " -H " + quote(h);
  if (body) {
    const auto in_file = dir.path() / "in";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // curl starts. Passing them by file keeps newlines and zero bytes intact.
    std::ofstream(in_file, std::ios::binary) << *body;
    if (!prefix.empty()) {
      // Set after writing, since it also takes away the owner's write permission.
      std::filesystem::permissions(
          in_file, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    }
    cmd += " -H " + quote("Content-Type: " + content_type);
    cmd += " --data-binary @" + quote(in_file.string());
  }
  // With -X HEAD alone curl would wait for a body that never comes; -I tells it to expect none.
  if (method == "HEAD") cmd += " -I";
  // The host only fills in the URL and the Host header; the connection goes to the Unix socket.
  cmd += " " + quote("http://localhost" + path);
  auto r = run_command(cmd + " 2>/dev/null");
  Answer a;
  // Only the first space splits the line, so a type such as "text/plain; charset=utf-8" stays
  // whole. If curl got no answer, the status comes out as 0.
  const auto space = r.out.find(' ');
  a.status = std::atoi(r.out.substr(0, space).c_str());
  if (space != std::string::npos) a.content_type = r.out.substr(space + 1);
  std::ifstream in(out_file, std::ios::binary);
  a.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return a;
}

// A failed connect is not fatal here; it is kept for `connected()`. The path must fit in
// `sun_path`, as a longer one is cut off.
UnixConn::UnixConn(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Limits each receive to 10 s, so a silent peer ends a read with an error instead of hanging the
  // test.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

UnixConn::~UnixConn() { ::close(fd_); }

void UnixConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Searches the whole text so far, so a marker split over two receives is still found. The result
// includes bytes that arrived after the marker, and on close or timeout it is whatever came in.
std::string UnixConn::read_until(std::string_view marker) {
  char buf[4096];
  while (got_.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = std::move(got_);
  got_.clear();
  return out;
}

bool UnixConn::closed_by_peer() {
  char c;
  // Only an orderly close gives 0. Pending data also makes this false and loses a byte, so read
  // the expected answer first.
  return ::recv(fd_, &c, 1, 0) == 0;
}

Harness::Harness(Options opts) : idle_io_(std::make_unique<boost::asio::io_context>()), io_(2) {
  EXPECT_TRUE(db_.pool);
  auto state = std::make_shared<SdkApiState>();
  engine_stop_ = core::CancellationToken();
  state->policy = policy::PolicyEngine::spawn(io_.executor(), opts.policy_state, engine_stop_);
  // No thread runs `idle_io_`, so a writer placed there never takes an event and the queue fills
  // to its capacity.
  auto writer_ex = opts.audit_writer_running
                       ? io_.executor()
                       : boost::asio::any_io_executor(idle_io_->get_executor());
  auto [task, handle] =
      audit::AuditWriter::spawn_with_redaction(writer_ex, *db_.pool, opts.audit_capacity, {});
  writer_task_.emplace(std::move(task));
  state->audit = std::move(handle);
  auto keys = auth::KeyStore::from_toml_str(kAuthToml);
  EXPECT_TRUE(keys);
  state->keys = auth::new_handle(std::move(*keys));
  auto table = config::PricingTable::defaults();
  state->pricing.emplace(std::move(table));
  state->stripe_webhook_secret = opts.stripe_secret;
  auto [tx, rx] = reconcile::payment_event_channel(opts.payment_capacity);
  state->stripe_events = std::move(tx);
  payments_.emplace(std::move(rx));
  state->users.emplace(*db_.pool);
  state->sessions.emplace(*db_.pool, 3600);
  state->pool = *db_.pool;
  state->rate_limiter = std::make_shared<policy::RateLimiter>(opts.rate_limits);
  state->approval_poll_interval = std::chrono::milliseconds(20);
  // Runs after the defaults are in place, so it can replace or reset them. From the next line on,
  // the harness holds the state as const.
  if (opts.adjust) opts.adjust(*state);
  state_ = state;
  labels_ = std::make_shared<const config::LabelOverrides>(std::move(opts.labels));
  path_ = (dir_.path() / "sdk.sock").string();
  // Last, because it needs the state, the labels and the path set above.
  start();
}

Harness::~Harness() { (void)stop(); }

// Makes a new token and promise on each call, so a harness can be started again after `stop()`;
// the old token stays cancelled and the old promise is used up.
void Harness::start() {
  auto listener = uds::UdsListener::bind(io_.executor(), path_, state_, labels_);
  ASSERT_TRUE(listener) << listener.error().message();
  stop_ = core::CancellationToken();
  done_ = std::make_shared<std::promise<core::Result<void, std::error_code>>>();
  // The completion handler holds its own reference, so the promise outlives a later replacement of
  // `done_`.
  auto done = done_;
  boost::asio::co_spawn(io_.executor(), run(std::move(*listener), stop_),
                        [done](std::exception_ptr e, core::Result<void, std::error_code> r) {
                          if (e) {
                            done->set_value(core::Err{std::make_error_code(std::errc::io_error)});
                          } else {
                            done->set_value(std::move(r));
                          }
                        });
  served_ = done_->get_future();
}

core::Result<void, std::error_code> Harness::stop() {
  // `get()` below leaves the future invalid, so a second stop, such as the destructor's after an
  // explicit one, returns at once. The same holds if binding failed and nothing was ever served.
  if (!served_.valid()) return core::Ok{};
  stop_.cancel();
  return served_.get();
}

// The listener is taken by value, so it lives in the coroutine's frame until serving ends, and not
// on the stack of `start()`.
http::Task<core::Result<void, std::error_code>> Harness::run(uds::UdsListener listener,
                                                             core::CancellationToken stop) {
  co_return co_await listener.serve(std::move(stop));
}

}  // namespace quillbeck::sdk_api::testing
