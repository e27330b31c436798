#pragma once
// Helpers of the MCP tests: a fake SDK server on a Unix socket (our own HTTP server answering the
// SDK routes' shapes), a raw Unix-socket peer for answers a real server would not give, and a
// scripted SnapshotClient.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "mcp/client.hpp"

namespace quillbeck::mcp::testing {

using http::testing::IoThreads;
using http::testing::TempDir;
namespace bhttp = http::bhttp;

// One request as the fake SDK server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

// Our HTTP server on a Unix socket in a temporary directory, answering the four SDK routes the
// MCP client calls. Each route's answer can be replaced; POST /v1/approvals with the requested
// action "hold" waits until POST /test/release (or release()) before it answers "granted".
class FakeSdk {
 public:
  using Answer = std::function<http::Response(const Seen&)>;

  explicit FakeSdk(asio::any_io_executor ex);
  ~FakeSdk();

  const std::string& path() const { return path_; }
  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  // Binds the socket and serves it.
  bool start();
  void stop();
  void release() { hold_.cancel(); }

  std::vector<Seen> seen();
  std::size_t count(std::string_view target_prefix);

 private:
  http::Handler handler();

  asio::any_io_executor ex_;
  TempDir dir_;
  std::string path_;
  std::optional<http::Server> server_;
  core::CancellationToken hold_;
  std::mutex mu_;  // guards answer_ and seen_
  Answer answer_;
  std::vector<Seen> seen_;
};

// A Unix-socket peer that talks raw bytes: every connection gets a thread of its own, which
// reads requests one after another and hands each, with the connection's number (from 0) and the
// request's number on it, to `reply`: the bytes to send back, or nothing to close the
// connection without answering.
class RawUnixPeer {
 public:
  using Reply = std::function<std::optional<std::string>(int conn, int n, const std::string& req)>;
  using Socket = asio::local::stream_protocol::socket;

  RawUnixPeer(const std::string& path, Reply reply);
  ~RawUnixPeer();
  int accepted();
  std::vector<std::string> requests();

 private:
  void loop();
  void serve(Socket& s, int conn);

  std::string path_;
  std::atomic<bool> stopping_{false};
  asio::io_context ctx_;
  asio::local::stream_protocol::acceptor acceptor_;
  Reply reply_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accepting thread, then joined
  std::mutex mu_;                   // guards accepted_ and requests_
  int accepted_ = 0;
  std::vector<std::string> requests_;
};

// A SnapshotClient whose answers the test sets; it counts calls and keeps the last approval
// request. An approval whose requested action is "hold" waits until release().
class FakeClient final : public SnapshotClient {
 public:
  std::function<core::Result<nlohmann::json, ClientError>()> snapshot_answer;
  std::function<core::Result<std::optional<PriceRow>, ClientError>()> price_answer;
  std::function<core::Result<ApprovalOutcome, ClientError>()> approval_answer;

  FakeClient();

  Task<core::Result<nlohmann::json, ClientError>> snapshot() override;
  Task<core::Result<nlohmann::json, ClientError>> forecast() override;
  Task<core::Result<std::optional<PriceRow>, ClientError>> lookup_price(
      std::string provider, std::string model) override;
  Task<core::Result<ApprovalOutcome, ClientError>> request_approval(ReqApproval r) override;

  void release() { release_.cancel(); }
  int calls();
  std::optional<ReqApproval> last_approval();
  std::string last_price();

 private:
  void note();
  std::mutex mu_;  // guards the counters and the last requests
  int calls_ = 0;
  std::optional<ReqApproval> last_approval_;
  std::string last_price_;
  core::CancellationToken release_;
};

}  // namespace quillbeck::mcp::testing
