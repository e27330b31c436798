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
std::string quote(const std::string& s);

// One request with curl over the socket. `headers` are "Name: value" lines; a body is sent
// as it is, with the content type given (none when empty).
Answer curl(const std::string& socket, const std::string& method, const std::string& path,
            const std::optional<std::string>& body = std::nullopt,
            const std::vector<std::string>& headers = {},
            const std::string& content_type = "application/json", const std::string& prefix = "");

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// A blocking client of a Unix socket for raw bytes.
class UnixConn {
 public:
  explicit UnixConn(const std::string& path);
  ~UnixConn();
  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // Reads until `marker` has been seen, the peer closes or 10 s pass without data.
  std::string read_until(std::string_view marker);
  // True when the peer closed the connection (within 10 s).
  bool closed_by_peer();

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
  explicit Harness(Options opts);
  ~Harness();

  void start();

  // Cancels the listener's token and waits for it to return.
  core::Result<void, std::error_code> stop();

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
                                                             core::CancellationToken stop);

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
