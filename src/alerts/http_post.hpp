#pragma once
// The one place where the alert transports speak HTTP: a POST of a JSON body through the
// toolkit's client, and the classification of its outcome shared by the Slack and webhook
// transports (P is the transport's name):
//   no answer (connect, TLS, timeout, request not buildable)  Retryable "P send: {description}"
//   2xx                                                        success, body not read
//   500 and above, 429, 408                                    Retryable "P {code} {reason} {body}"
//   any other status                                           Permanent "P {code} {reason} {body}"
// At most kMaxErrorBody bytes of an error answer's body are read; invalid UTF-8 in it becomes
// U+FFFD, and an unreadable body counts as empty. Every configured secret is replaced by
// "[redacted]" in the error text. Safe for concurrent use (the client is).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "alerts/transport.hpp"
#include "http/client.hpp"

namespace quillbeck::alerts {

struct HttpTransportOptions {
  std::chrono::milliseconds timeout{10'000};  // overall, from the start until the answer's end
  std::string ca_file;                        // an extra trust anchor in PEM (tests)
};

inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpPoster {
 public:
  // Fails only when the client's TLS settings cannot be loaded.
  static core::Result<HttpPoster, std::string> make(boost::asio::any_io_executor executor,
                                                    const HttpTransportOptions& options);

  // POSTs `body` with content-type application/json followed by `headers` (added, never
  // replacing), and classifies the outcome under the name `prefix`.
  boost::asio::awaitable<DeliveryResult> post(std::string_view prefix, const std::string& url,
                                              const HeaderList& headers, std::string body,
                                              const std::vector<std::string>& secrets) const;

 private:
  explicit HttpPoster(http::Client client) : client_(std::move(client)) {}
  http::Client client_;
};

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_line_text(unsigned status);
// Whether a non-2xx status is worth another attempt: 5xx, 429 and 408.
bool retryable_status(unsigned status) noexcept;

}  // namespace quillbeck::alerts
