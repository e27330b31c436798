#pragma once
// The gateway's side of talking to upstream members: the one pooled HTTP client (keep-alive, TLS
// with verification) that health probes and pool forwarding share, the probe request and the
// failover loop over a pool's targets. Every use of the HTTP client by the gateway is here.
//
// Thread-safety: an Upstream may be used from any thread (the client is a shared handle).
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "http/client.hpp"

namespace quillbeck::gateway {

using asio_executor = boost::asio::any_io_executor;
using http::Task;
namespace bhttp = http::bhttp;

// One upstream attempt of a routed request.
struct Target {
  std::string pool;
  std::size_t member = 0;
  std::string base_url;
  std::vector<std::pair<std::string, std::string>> headers;  // the member's configured headers
  friend bool operator==(const Target&, const Target&) = default;
};

struct UpstreamOptions {
  // Forwarded requests: the client's connect, answer-head and body-pause limits (each attempt's
  // head limit may be replaced per request).
  http::ClientOptions client;
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(5)};
};

// The outcome of trying a pool's targets.
struct PoolAnswer {
  // The accepted answer (any status but 429 and 5xx), its body unread; none when every target
  // failed or the request was cancelled.
  std::optional<http::ClientResponse> response;
  std::optional<Target> target;  // who answered
  bool cancelled = false;        // the caller's token fired; nothing recorded for that attempt
};

// The base address without its trailing slashes, directly followed by the probe path.
std::string probe_url(std::string_view base_url, std::string_view probe_path);

class Upstream {
 public:
  // When the client cannot be built with the options (a missing CA file, say), one with default
  // settings is used.
  Upstream(asio_executor executor, UpstreamOptions options);

  // GET url within the probe time-out, with no extra headers; true when it completed (body
  // included) with a 2xx status.
  Task<bool> probe(std::string url, std::optional<core::CancellationToken> cancel);

  using Record = std::function<void(const Target&, bool failed)>;
  // POSTs the body to each target in order, URL = base address + path, headers = the agent's
  // (as given) followed by the member's configured ones (a name present in both goes twice, the
  // agent's first). A transport error (an invalid member header included), 429 or 5xx records a
  // failure and moves on, the answer discarded unread; any other answer records a success and is
  // returned. Exactly one answer is accepted; nothing is sent twice to one target. `head_timeout`
  // replaces the client's wait for each attempt's answer head (a whole answer's head comes only
  // once the whole generation is done).
  Task<PoolAnswer> forward(const std::vector<Target>& targets, std::string_view path,
                           const bhttp::fields& agent_headers, std::string_view body,
                           std::optional<core::CancellationToken> cancel, const Record& record,
                           std::optional<std::chrono::milliseconds> head_timeout = std::nullopt);

  http::Client& client() { return client_; }

 private:
  Task<bool> probe_exchange(http::ClientRequest req, http::RequestOptions opts);
  static http::Client make_client(asio_executor executor, const http::ClientOptions& options);
  http::Client client_;
  std::chrono::milliseconds probe_timeout_;
};

}  // namespace quillbeck::gateway
