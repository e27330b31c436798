#pragma once
// Helpers of the SDK API tests: the whole API on a Unix socket in a temporary directory, over a
// migrated database, a running policy engine, an audit writer and a payment channel, reached
// with curl --unix-socket; a blocking Unix-socket client for bytes curl would not send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/writer.hpp"
#include "http/test_util.hpp"
#include "policy/actor.hpp"
#include "reconcile/payment_events.hpp"
#include "sdk_api/uds.hpp"
#include "store/test_support.hpp"

namespace quillbeck::sdk_api::testing {

using http::testing::IoThreads;
using http::testing::run_command;
using store::testing::eventually;
using store::testing::query_int;
using store::testing::query_text;

// The tokens of the harness's auth.toml.
inline constexpr const char* kLegacyToken = "qbk_legacy";
inline constexpr const char* kAgentToken = "qvk_agent";    // key "agent-key", team 7
inline constexpr const char* kScopedToken = "qvk_scoped";  // key "scoped", app "cursor" only

inline const char* kAuthToml =
    "[bearer]\n"
    "tokens = [\"qbk_legacy\"]\n"
    "[[key]]\n"
    "id = \"agent-key\"\n"
    "token = \"qvk_agent\"\n"
    "team_id = 7\n"
    "[[key]]\n"
    "id = \"scoped\"\n"
    "token = \"qvk_scoped\"\n"
    "scope = { app = \"cursor\" }\n"
    "[[key]]\n"
    "id = \"revoked\"\n"
    "token = \"qvk_revoked\"\n"
    "revoked_at = \"2200-01-01T00:00:00Z\"\n"
    "[[key]]\n"
    "id = \"expired\"\n"
    "token = \"qvk_expired\"\n"
    "expires_at = \"2020-01-01T00:00:00Z\"\n";

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Shell-quotes one argument.
inline std::string quote(const std::string& s) {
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

// One request with curl over the socket. `headers` are "Name: value" lines; a body is sent
// as it is, with the content type given (none when empty).
inline Answer curl(const std::string& socket, const std::string& method, const std::string& path,
                   const std::optional<std::string>& body = std::nullopt,
                   const std::vector<std::string>& headers = {},
                   const std::string& content_type = "application/json",
                   const std::string& prefix = "") {
  http::testing::TempDir dir;
  // A command run as another user must read and write the exchange files.
  if (!prefix.empty()) std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto out_file = dir.path() / "out";
  std::string cmd = prefix + "curl -s -S --max-time 60 --unix-socket " + quote(socket) + " -X " +
                    method + " -o " + quote(out_file.string()) +
                    " -w '%{http_code} %{content_type}'";
  for (const auto& h : headers) cmd += " -H " + quote(h);
  if (body) {
    const auto in_file = dir.path() / "in";
    std::ofstream(in_file, std::ios::binary) << *body;
    if (!prefix.empty()) {
      std::filesystem::permissions(
          in_file, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    }
    cmd += " -H " + quote("Content-Type: " + content_type);
    cmd += " --data-binary @" + quote(in_file.string());
  }
  if (method == "HEAD") cmd += " -I";
  cmd += " " + quote("http://localhost" + path);
  auto r = run_command(cmd + " 2>/dev/null");
  Answer a;
  const auto space = r.out.find(' ');
  a.status = std::atoi(r.out.substr(0, space).c_str());
  if (space != std::string::npos) a.content_type = r.out.substr(space + 1);
  std::ifstream in(out_file, std::ios::binary);
  a.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return a;
}

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// A blocking client of a Unix socket for raw bytes.
class UnixConn {
 public:
  explicit UnixConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UnixConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has been seen, the peer closes or 10 s pass without data.
  std::string read_until(std::string_view marker) {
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
  // True when the peer closed the connection (within 10 s).
  bool closed_by_peer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// The SDK API served on a socket of a temporary directory.
class Harness {
 public:
  struct Options {
    std::size_t audit_capacity = 4096;
    bool audit_writer_running = true;  // false: nothing drains the queue
    policy::PolicyState policy_state{};
    std::vector<policy::RateLimit> rate_limits{};
    std::string stripe_secret = "whsec_test";
    std::size_t payment_capacity = reconcile::kPaymentEventCapacity;
    std::function<void(SdkApiState&)> adjust;  // last changes before serving
    config::LabelOverrides labels{};
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options opts) : idle_io_(std::make_unique<boost::asio::io_context>()), io_(2) {
    EXPECT_TRUE(db_.pool);
    auto state = std::make_shared<SdkApiState>();
    engine_stop_ = core::CancellationToken();
    state->policy = policy::PolicyEngine::spawn(io_.executor(), opts.policy_state, engine_stop_);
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
    if (opts.adjust) opts.adjust(*state);
    state_ = state;
    labels_ = std::make_shared<const config::LabelOverrides>(std::move(opts.labels));
    path_ = (dir_.path() / "sdk.sock").string();
    start();
  }

  ~Harness() { (void)stop(); }

  void start() {
    auto listener = uds::UdsListener::bind(io_.executor(), path_, state_, labels_);
    ASSERT_TRUE(listener) << listener.error().message();
    stop_ = core::CancellationToken();
    done_ = std::make_shared<std::promise<core::Result<void, std::error_code>>>();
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

  // Cancels the listener's token and waits for it to return.
  core::Result<void, std::error_code> stop() {
    if (!served_.valid()) return core::Ok{};
    stop_.cancel();
    return served_.get();
  }

  Answer call(const std::string& method, const std::string& path,
              const std::optional<std::string>& body = std::nullopt,
              const std::string& token = kLegacyToken, std::vector<std::string> headers = {}) {
    if (!token.empty()) headers.push_back(bearer(token));
    return curl(path_, method, path, body, headers);
  }

  const std::string& path() const { return path_; }
  const store::Pool& pool() const { return *db_.pool; }
  const SdkApiState& state() const { return *state_; }
  IoThreads& io() { return io_; }
  reconcile::PaymentEventReceiver& payments() { return *payments_; }
  void drop_payments() { payments_.reset(); }
  void stop_engine() { engine_stop_.cancel(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  static http::Task<core::Result<void, std::error_code>> run(uds::UdsListener listener,
                                                             core::CancellationToken stop) {
    co_return co_await listener.serve(std::move(stop));
  }

  store::testing::MigratedDb db_;
  http::testing::TempDir dir_;
  // A writer that is not running lives on idle_io_; what io_'s handlers still hold at teardown
  // may hold that writer, so idle_io_ outlives io_.
  std::unique_ptr<boost::asio::io_context> idle_io_;
  IoThreads io_;
  core::CancellationToken engine_stop_;
  std::optional<audit::WriterTask> writer_task_;
  std::optional<reconcile::PaymentEventReceiver> payments_;
  SharedState state_;
  std::shared_ptr<const config::LabelOverrides> labels_;
  std::string path_;
  core::CancellationToken stop_;
  std::shared_ptr<std::promise<core::Result<void, std::error_code>>> done_;
  std::future<core::Result<void, std::error_code>> served_;
};

}  // namespace quillbeck::sdk_api::testing
