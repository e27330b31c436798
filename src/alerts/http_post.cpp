/*
 * Sends one JSON body by POST and sorts the outcome into success, an error worth another try or a
 * final one. post builds the request, awaits the client and, for a status outside 2xx, adds the
 * answer's body through read_error_body. Both error paths of post pass their text through redact
 * before wrapping it, and retryable_status picks the kind for an answered request.
 */
#include "alerts/http_post.hpp"

#include <boost/beast/http/status.hpp>

#include "core/text.hpp"
#include "http/status_text.hpp"

namespace quillbeck::alerts {
namespace {

using http::Task;

// At most kMaxErrorBody bytes of the answer's body as valid UTF-8; empty when unreadable.
Task<std::string> read_error_body(http::ClientResponse& resp) {
  std::string raw;
  while (raw.size() < kMaxErrorBody) {
    auto chunk = co_await resp.next_chunk();
    if (!chunk) co_return std::string();
    if (!*chunk) break;
    std::string_view piece = **chunk;
    // Only the room left is taken: with 65,000 bytes held, the next chunk gives at most 536.
    raw.append(piece.substr(0, kMaxErrorBody - raw.size()));
  }
  // The cut may fall inside a UTF-8 character, so the conversion comes last.
  co_return core::utf8_lossy(raw);
}

}  // namespace

std::string status_line_text(unsigned status) { return http::status_line_text(status); }

bool retryable_status(unsigned status) noexcept {
  return status >= 500 || status == 429 || status == 408;
}

core::Result<HttpPoster, std::string> HttpPoster::make(boost::asio::any_io_executor executor,
                                                       const HttpTransportOptions& options) {
  http::ClientOptions copts;
  copts.timeout = options.timeout;
  copts.ca_file = options.ca_file;
  auto client = http::Client::make(std::move(executor), std::move(copts));
  if (!client) return core::Err(client.error().to_string());
  return HttpPoster(std::move(*client));
}

// `prefix`, `url`, `headers` and `secrets` are not copied into the coroutine, so the caller must
// keep them alive until it completes.
Task<DeliveryResult> HttpPoster::post(std::string_view prefix, const std::string& url,
                                      const HeaderList& headers, std::string body,
                                      const std::vector<std::string>& secrets) const {
  http::ClientRequest req;
  req.method = http::bhttp::verb::post;
  req.url = url;
  req.headers.insert(http::bhttp::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.headers.insert(name, value);
  req.body = std::move(body);
  auto client = client_;
  auto sent = co_await client.send(std::move(req));
  if (!sent) {
    co_return core::Err(TransportError::retryable(
        redact(std::string(prefix) + " send: " + sent.error().to_string(), secrets)));
  }
  const unsigned status = sent->status();
  if (status >= 200 && status <= 299) co_return core::Ok{};
  std::string text = std::string(prefix) + ' ' + status_line_text(status) + ' ';
  text += co_await read_error_body(*sent);
  // Redacting comes after the body is added, because a server may echo a header value back.
  text = redact(std::move(text), secrets);
  if (retryable_status(status)) co_return core::Err(TransportError::retryable(std::move(text)));
  co_return core::Err(TransportError::permanent(std::move(text)));
}

}  // namespace quillbeck::alerts
