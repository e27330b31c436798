#pragma once
// The MCP tools' view of the daemon: SnapshotClient, and UdsSnapshotClient, its one
// implementation, an HTTP/1.1 client of the agent SDK interface on the daemon's Unix socket.
//
// Every operation sends one request with "authorization: Bearer <token>" (also when the token is
// empty) and reports every failure to its caller as a ClientError whose message is one fixed
// text; a lower layer's error is attached as the cause. Nothing is logged or cached.
//
// Connections stay pooled after an answer (closed after 90 s idle). A GET whose pooled
// connection turns out to have been closed by the daemon before it answered is sent once more
// on a new connection (a GET changes nothing); a POST of an approval always goes out on a
// connection of its own, so that a stale pooled one can never lose it. No request has a time
// limit: an approval stays open while the daemon holds it. Calls may cancel through a token.
//
// Safe to call from any number of tasks at once: calls do not wait for each other.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "http/common.hpp"

namespace quillbeck::mcp {

using http::Task;
namespace asio = http::asio;
namespace bhttp = http::bhttp;

struct ClientError {
  std::string message;  // one of the fixed texts; the only part callers show
  std::string cause;    // the lower layer's error, empty when none
  // The fixed text alone.
  const std::string& to_string() const { return message; }
};

struct PriceRow {
  std::int64_t input_cents_per_1m = 0;
  std::int64_t output_cents_per_1m = 0;
  friend bool operator==(const PriceRow&, const PriceRow&) = default;
};

struct ReqApproval {
  std::string agent_id;
  std::string requested_action;
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::string> justification;
  std::uint64_t ttl_seconds = 0;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> valid_for_seconds;
};

struct ApprovalOutcome {
  std::string decision;
  std::string approval_id;
};

// The compact JSON body of an approval request: keys in declared order, "justification" null
// when absent, "provider", "model" and "valid_for_seconds" left out when absent.
std::string encode_approval_request(const ReqApproval& request);

class SnapshotClient {
 public:
  virtual ~SnapshotClient() = default;
  virtual Task<core::Result<nlohmann::json, ClientError>> snapshot() = 0;
  virtual Task<core::Result<nlohmann::json, ClientError>> forecast() = 0;
  // Nothing when the daemon knows no price for the model (404).
  virtual Task<core::Result<std::optional<PriceRow>, ClientError>> lookup_price(
      std::string provider, std::string model) = 0;
  virtual Task<core::Result<ApprovalOutcome, ClientError>> request_approval(
      ReqApproval request) = 0;
};

class UdsSnapshotClient final : public SnapshotClient {
 public:
  // Opens nothing and checks nothing. `cancel`, when given, ends every call in progress (the
  // server's stop).
  UdsSnapshotClient(asio::any_io_executor executor, std::string socket_path, std::string bearer,
                    std::optional<core::CancellationToken> cancel = std::nullopt);

  Task<core::Result<nlohmann::json, ClientError>> snapshot() override;
  Task<core::Result<nlohmann::json, ClientError>> forecast() override;
  Task<core::Result<std::optional<PriceRow>, ClientError>> lookup_price(std::string provider,
                                                                        std::string model) override;
  Task<core::Result<ApprovalOutcome, ClientError>> request_approval(ReqApproval request) override;

  const std::string& socket_path() const { return socket_path_; }
  // Idle pooled connections (for tests).
  std::size_t idle_connections() const { return pooled_.idle_connections(); }

  // The status and the whole body of one answer.
  struct Answer {
    unsigned status = 0;
    std::string body;
  };

 private:
  Task<core::Result<Answer, ClientError>> get(std::string target);
  Task<core::Result<Answer, ClientError>> post(std::string target, std::string body);
  Task<core::Result<Answer, ClientError>> exchange(http::Client& client, http::ClientRequest req,
                                                   const std::string& target, bool* stale);
  Task<core::Result<nlohmann::json, ClientError>> get_document(std::string target);

  std::string socket_path_;
  std::string bearer_;
  std::optional<core::CancellationToken> cancel_;
  http::Client pooled_;  // GETs: kept-alive connections
  http::Client fresh_;   // approvals: a new connection each, closed after the answer
};

}  // namespace quillbeck::mcp
