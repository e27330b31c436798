#pragma once
// The asynchronous HTTP/1.1 client: plain TCP, TLS (SNI, certificate and host-name checks on by
// default) or one Unix socket; a pool of kept-alive connections per origin; expiries for
// connecting, for the answer's head, for each pause in the answer body and, optionally, for the
// whole request; cancellation from a token; the answer body read whole (within a size limit) or
// chunk by chunk as it arrives; interim 1xx answers passed over; redirects followed only when
// asked.
//
// A request is sent at most once. A pooled connection is checked before reuse and, should the
// peer have closed it after all, the request goes out again on a new connection only when
// writing it failed; once all its bytes were written, a close before the answer is the error
// ClosedBeforeAnswer, never a second send (the peer may have acted on it).
//
// Client is a handle: copies share the pool and the TLS settings, and every member is safe to
// call from any thread. A ClientResponse belongs to the task that awaits it.
//
// Framing is the client's own business: the request headers given are sent as they are except
// Host, Content-Length, Transfer-Encoding and the hop-by-hop headers (Connection, Keep-Alive,
// Proxy-Connection, TE, Trailer, Upgrade), which the client sets itself, so the peer always
// receives exactly the body given. A header or request target with a control character is
// refused. Bodies are passed on as received; content encodings are not decoded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "http/common.hpp"

namespace quillbeck::http {

// Every limit below is off when zero.
struct ClientOptions {
  // Resolving, connecting and the TLS handshake of one new connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From the start of writing the request until the answer's head has arrived; interim answers
  // do not restart it.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // The longest wait for the next bytes of the answer body while the caller reads it (the time
  // the caller spends between two reads does not count).
  std::chrono::milliseconds body_pause_timeout{std::chrono::seconds(60)};
  // From the start of a request until its whole body has arrived, redirects included.
  std::chrono::milliseconds timeout{0};
  // The largest body ClientResponse::body() reads whole.
  std::size_t body_limit = 64 * 1024 * 1024;
  bool verify_tls = true;
  std::string ca_file;  // an extra trust anchor in PEM, added to the system's
  std::size_t max_idle_per_origin = 32;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};  // age of a pooled connection
  int max_redirects = 0;  // 0: a redirect is returned to the caller as it is
  std::string unix_socket;  // when set, every request goes to this socket (plain HTTP)
  std::uint32_t header_limit = 64 * 1024;
};

struct ClientError {
  enum class Kind {
    kInvalidUrl,
    kInvalidRequest,  // a header or target the client refuses to write; nothing was sent
    kResolve,
    kConnect,
    kTls,
    kSend,  // writing failed; the request may have been partly written
    kReceive,
    kClosedBeforeAnswer,  // the whole request was written, then the peer closed without answering
    kBodyTooLarge,        // the body read whole exceeds body_limit
    kBodyCutShort,        // the connection ended or was reset before the body was complete
    kBodyOverrun,         // bytes followed the end of a body read whole (past its length)
    kConnectTimeout,
    kHeadTimeout,
    kBodyTimeout,  // a pause in the answer body exceeded body_pause_timeout
    kTimeout,      // the overall limit
    kCancelled,
    kRedirect,
  };
  Kind kind = Kind::kReceive;
  std::string detail;
  // A human-readable text: "connect failed: Connection refused", "request timed out", ...
  std::string to_string() const;
};

struct ClientRequest {
  bhttp::verb method = bhttp::verb::get;
  std::string url;  // absolute http or https URL (for a Unix-socket client, its path and query)
  bhttp::fields headers;
  std::string body;
};

// Per-request replacements of the client's limits.
struct RequestOptions {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> head_timeout;
  // From the start of the request, connecting included, until the final answer's head has
  // arrived; ends it with HeadTimeout. Off unless set above zero.
  std::optional<std::chrono::milliseconds> until_head_timeout;
  std::optional<std::chrono::milliseconds> body_pause_timeout;
  std::optional<std::size_t> body_limit;
  std::optional<core::CancellationToken> cancel;  // ends the request with Kind::kCancelled
};

namespace detail {
struct Exchange;
struct ClientState;
}  // namespace detail

class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  unsigned status() const;
  const bhttp::fields& headers() const;
  std::string_view header(std::string_view name) const;

  // The rest of the body, whole; BodyTooLarge past the limit, BodyCutShort when the connection
  // ends or is reset before its end (fewer bytes than its content-length, an unfinished chunked
  // body), BodyOverrun when more bytes follow its end (more than its content-length).
  Task<core::Result<std::string, ClientError>> body();
  // The next piece of the body as it arrives; nullopt at its end. The view stays valid until
  // the next call.
  Task<core::Result<std::optional<std::string_view>, ClientError>> next_chunk();
  // For a body read with next_chunk(): whether the next call would complete without waiting for
  // the peer, since a piece of the body (or its end, or an error) is already received.
  Task<bool> chunk_ready();
  bool done() const;

 private:
  friend class Client;
  explicit ClientResponse(std::shared_ptr<detail::Exchange> ex);
  std::shared_ptr<detail::Exchange> ex_;
};

class Client {
 public:
  // Fails only when the TLS settings cannot be loaded (a missing CA file, for instance).
  static core::Result<Client, ClientError> make(asio::any_io_executor executor,
                                                ClientOptions options = {});

  // Sends the request and completes once the answer's head has arrived.
  Task<core::Result<ClientResponse, ClientError>> send(ClientRequest request,
                                                       RequestOptions options = {});

  // Number of idle pooled connections (for tests and metrics).
  std::size_t idle_connections() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace quillbeck::http
