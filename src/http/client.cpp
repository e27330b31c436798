/*
 * Sends HTTP/1.1 requests and follows their redirects. Client::send writes the request head as
 * text, runs one exchange per hop on a strand, and turns a redirect answer into the next request.
 * The ClientResponse it returns shares ownership of the last exchange and reads head and body
 * through it, moving body reads to the exchange's strand when the caller is elsewhere. The
 * client's state is shared too, so a running send keeps it alive. Failures travel up as
 * ClientError values.
 */
#include "http/client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/client_exchange.hpp"
#include "http/fields.hpp"
#include "http/strand.hpp"
#include "http/url.hpp"

namespace quillbeck::http {

// Kinds whose sentence is complete leave `detail` out; for kBodyTooLarge `detail` must hold the
// limit as a number, since the text puts "bytes" after it.
std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::kInvalidUrl:
      return "invalid URL: " + detail;
    case Kind::kInvalidRequest:
      return "invalid request: " + detail;
    case Kind::kResolve:
      return "name resolution failed: " + detail;
    case Kind::kConnect:
      return "connect failed: " + detail;
    case Kind::kTls:
      return "TLS handshake failed: " + detail;
    case Kind::kSend:
      return "sending the request failed: " + detail;
    case Kind::kReceive:
      return "receiving the answer failed: " + detail;
    case Kind::kClosedBeforeAnswer:
      return "connection closed before the answer (the request was sent and is not repeated)";
    case Kind::kBodyTooLarge:
      return "answer body larger than " + detail + " bytes";
    case Kind::kBodyCutShort:
      return "answer body cut short: " + detail;
    case Kind::kBodyOverrun:
      return "answer body longer than its content-length";
    case Kind::kConnectTimeout:
      return "connect timed out";
    case Kind::kHeadTimeout:
      return "timed out waiting for the answer";
    case Kind::kBodyTimeout:
      return "timed out waiting for the answer body";
    case Kind::kTimeout:
      return "request timed out";
    case Kind::kCancelled:
      return "request cancelled";
    case Kind::kRedirect:
      return "redirect failed: " + detail;
  }
  // The switch has no default, which lets a compiler warn about a kind without a case; this line
  // serves a value outside the enumerators.
  return detail;
}

// ---- ClientResponse ------------------------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<detail::Exchange> ex) : ex_(std::move(ex)) {}
// Moving leaves the source with no exchange. The accessors and body readers dereference it without
// a check, so a moved-from response may only be destroyed or assigned to.
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

// Reads the parsed head kept in the exchange; send creates a response only after the exchange's
// start has succeeded.
unsigned ClientResponse::status() const { return ex_->parser->get().result_int(); }
const bhttp::fields& ClientResponse::headers() const { return ex_->parser->get().base(); }
// The view points into the parser's fields and lives no longer than the exchange. A header that is
// absent gives an empty view, and a repeated one gives its first value.
std::string_view ClientResponse::header(std::string_view name) const {
  return ex_->parser->get().base()[name];
}
bool ClientResponse::done() const { return ex_->finished; }

namespace {
// Wraps the plain chunk_ready call in a coroutine, the form run_on takes. The pointer is passed by
// value so that the frame owns a share of the exchange.
Task<bool> ready_on_strand(std::shared_ptr<detail::Exchange> ex) { co_return ex->chunk_ready(); }
}  // namespace

// A caller whose own coroutine runs on the exchange's strand reads directly; any other caller
// hands the read to the strand. (The strand merely being on this thread's call stack is not
// enough: another executor's handler may be running nested inside it.)
Task<core::Result<std::string, ClientError>> ClientResponse::body() {
  // The local copy keeps the exchange alive across the await, even if the response is moved from
  // or destroyed meanwhile.
  auto ex = ex_;
  if ((co_await asio::this_coro::executor) == ex->strand) co_return co_await ex->read_all();
  co_return co_await detail::run_on(ex->strand, ex->read_all());
}

Task<core::Result<std::optional<std::string_view>, ClientError>> ClientResponse::next_chunk() {
  auto ex = ex_;
  if ((co_await asio::this_coro::executor) == ex->strand) co_return co_await ex->read_chunk();
  co_return co_await detail::run_on(ex->strand, ex->read_chunk());
}

Task<bool> ClientResponse::chunk_ready() {
  auto ex = ex_;
  if ((co_await asio::this_coro::executor) == ex->strand) co_return ex->chunk_ready();
  co_return co_await detail::run_on(ex->strand, ready_on_strand(ex));
}

// ---- Client --------------------------------------------------------------------------------

core::Result<Client, ClientError> Client::make(asio::any_io_executor executor,
                                               ClientOptions options) {
  auto st = std::make_shared<detail::ClientState>();
  st->executor = std::move(executor);
  st->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // The generic TLS client method negotiates a version; ruling out these leaves TLS 1.2 and later.
  st->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  st->tls->set_default_verify_paths(ec);
  // The file adds to the default trust paths set above and does not replace them. Unlike those
  // paths, a named file that cannot be loaded makes the whole construction fail.
  if (!options.ca_file.empty()) {
    st->tls->load_verify_file(options.ca_file, ec);
    if (ec) {
      return core::Err{ClientError{ClientError::Kind::kTls,
                                   "cannot load " + options.ca_file + ": " + ec.message()}};
    }
  }
  st->tls->set_verify_mode(options.verify_tls ? asio::ssl::verify_peer : asio::ssl::verify_none);
  // OpenSSL takes the protocol list as names with a length byte in front and no terminating NUL.
  // The 8 counts the characters of the name, so the two must change together.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(st->tls->native_handle(), kAlpn, sizeof kAlpn);
  // Moved last because the CA file and the verify switch are read from `options` above.
  st->options = std::move(options);
  return Client(std::move(st));
}

// Adds up the idle connections under all keys while holding the lock; the number may be out of
// date once the lock is released.
std::size_t Client::idle_connections() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [k, v] : state_->idle) n += v.size();
  return n;
}

namespace {

// Fields that the client writes itself or that concern a single connection. build_message skips
// them silently, so a caller's own Host is replaced, not refused.
bool framing_header(bhttp::field f) {
  switch (f) {
    case bhttp::field::host:
    case bhttp::field::content_length:
    case bhttp::field::transfer_encoding:
    case bhttp::field::connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_connection:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::upgrade:
      return true;
    default:
      return false;
  }
}

// A request target is written into the request line as it is: no space, control character or
// DEL may end the line early or split it.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // The bytes are read as unsigned so that values of 128 and up pass; as signed chars they would
  // be negative and fail the comparison with 32.
  for (unsigned char c : t) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

// A request as it goes on the wire.
struct Outgoing {
  std::string head;  // the start line, the fields and the blank line
  std::string body;
  bool head_method = false;  // a HEAD request, whose answer has no body
};

// The request to write: the caller's headers without the framing ones, checked, and the
// client's own framing (`Host`, then `Content-Length` where Beast's prepare_payload would set
// it). The head is written as text at once: its fields are never looked up, only sent.
core::Result<Outgoing, ClientError> build_message(ClientRequest& request, const Url& url,
                                                  const std::string& host_header) {
  using Kind = ClientError::Kind;
  if (!valid_target(url.target)) {
    return core::Err{
        ClientError{Kind::kInvalidRequest, "request target with a space or control character"}};
  }
  const bhttp::verb method = request.method;
  // Beast has only a placeholder text for an unknown verb, which must not reach the request line.
  if (method == bhttp::verb::unknown) {
    return core::Err{ClientError{Kind::kInvalidRequest, "unknown method"}};
  }
  if (method == bhttp::verb::trace && !request.body.empty()) {
    return core::Err{ClientError{Kind::kInvalidRequest, "a TRACE request has no body"}};
  }
  Outgoing out;
  std::string& h = out.head;
  const std::string_view method_text = bhttp::to_string(method);
  // Room for the request line, Host and a little more; the caller's headers are not counted, so
  // the string may still grow.
  h.reserve(method_text.size() + url.target.size() + host_header.size() + 64);
  h += method_text;
  h += ' ';
  h += url.target;
  h += " HTTP/1.1\r\n";
  for (const auto& f : request.headers) {
    if (framing_header(f.name())) continue;
    // Names and values are copied into the head as they are, so the check has to come before the
    // copy. One bad field fails the whole request; it is not just left out.
    if (!valid_field_name(f.name_string()) || !valid_field_value(f.value())) {
      return core::Err{
          ClientError{Kind::kInvalidRequest, "invalid header " + std::string(f.name_string())}};
    }
    h += f.name_string();
    h += ": ";
    h += f.value();
    h += "\r\n";
  }
  h += "Host: ";
  h += host_header;
  h += "\r\n";
  // The body moves out of the caller's request, which is left without one. send therefore passes
  // this body back to follow, which restores it when the redirect repeats the request.
  out.body = std::move(request.body);
  // An empty POST, PUT or OPTIONS still states "Content-Length: 0", while an empty GET or DELETE
  // states nothing.
  if (!out.body.empty() || method == bhttp::verb::options || method == bhttp::verb::put ||
      method == bhttp::verb::post) {
    h += "Content-Length: ";
    h += std::to_string(out.body.size());
    h += "\r\n";
  }
  h += "\r\n";
  out.head_method = method == bhttp::verb::head;
  return out;
}

// Other 3xx answers, such as 300 and 304, go to the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials: they do not follow a redirect to another origin. Besides the
// standard ones, the API-key headers LLM providers use.
constexpr std::string_view kCredentialHeaders[] = {
    "authorization", "proxy-authorization", "cookie", "x-api-key", "api-key", "x-goog-api-key"};

// Turns `request` into the one a redirect answer asks for: its URL, and for 303 (and 301/302
// after a POST) a GET without body. `body` is the body the last request sent.
core::Result<void, ClientError> follow(ClientRequest& request, std::string body, const Url& url,
                                       unsigned status, std::string_view location, bool via_unix) {
  using Kind = ClientError::Kind;
  std::string next_url;
  // Over a unix socket send accepts a bare path as the URL, so the path needs no resolving.
  // front() relies on send having ruled out an empty location.
  if (via_unix && location.front() == '/') {
    next_url = location;
  } else {
    std::string base_text = via_unix ? "http://localhost" + url.target : request.url;
    auto base = boost::urls::parse_uri(base_text);
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url dest;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, dest)) {
      return core::Err{ClientError{Kind::kRedirect, "invalid Location: " + std::string(location)}};
    }
    next_url = std::string(dest.buffer());
  }
  auto next = parse_url(next_url);
  // The comparison is with the hop that just answered. A URL that does not parse counts as another
  // origin. Erased headers stay erased for later hops, even if one leads back to the first origin.
  // Over a unix socket they are kept, since the next hop uses the same socket.
  if (!via_unix && (!next || next->origin() != url.origin())) {
    for (auto name : kCredentialHeaders) request.headers.erase(name);
  }
  // A 303 turns PUT or DELETE into GET but leaves HEAD alone. A 302 after PUT takes the other
  // branch and repeats the method with its body, as 307 and 308 do. Content-Type goes together
  // with the body it described.
  if (status == 303 ||
      ((status == 301 || status == 302) && request.method == bhttp::verb::post)) {
    if (request.method != bhttp::verb::head) request.method = bhttp::verb::get;
    request.body.clear();
    request.headers.erase(bhttp::field::content_type);
  } else {
    request.body = std::move(body);
  }
  request.url = std::move(next_url);
  return core::Ok{};
}

// A coroutine form of finish(false), so that send can run it on the exchange's strand when the
// caller is not on that strand.
Task<void> end_exchange(std::shared_ptr<detail::Exchange> ex) {
  ex->finish(false);
  co_return;
}

}  // namespace

// Runs one exchange per pass of the loop until an answer is not to be followed or something fails.
// Options given with the request win over the client's defaults.
Task<core::Result<ClientResponse, ClientError>> Client::send(ClientRequest request,
                                                             RequestOptions options) {
  using Kind = ClientError::Kind;
  // Holds the state for the whole coroutine, so `copts` stays valid even if the Client goes away
  // during an await.
  auto state = state_;
  const auto& copts = state->options;
  auto timeout = options.timeout.value_or(copts.timeout);
  const auto until_head = options.until_head_timeout.value_or(std::chrono::milliseconds(0));
  detail::Deadlines deadlines;
  // Zero or less means no deadline. Both are points in time fixed before the first hop, so
  // redirects do not extend them: with a timeout of 30 s and a redirect after 10 s, 20 s remain
  // for the rest.
  if (timeout.count() > 0 || until_head.count() > 0) {
    const auto now = detail::Clock::now();
    if (timeout.count() > 0) deadlines.overall = now + timeout;
    if (until_head.count() > 0) deadlines.head = now + until_head;
  }
  // Unlike the deadlines, these limits are handed to each hop's exchange as the same durations.
  const detail::Limits limits{options.connect_timeout.value_or(copts.connect_timeout),
                              options.head_timeout.value_or(copts.head_timeout),
                              options.body_pause_timeout.value_or(copts.body_pause_timeout),
                              options.body_limit.value_or(copts.body_limit)};
  const bool via_unix = !copts.unix_socket.empty();
  // A caller already running on a strand (a server session, for instance) runs the exchange
  // there directly: no strand of its own, no hand-offs, the connection's I/O on the caller's
  // thread.
  std::optional<asio::any_io_executor> caller_strand;
  if (auto caller = co_await asio::this_coro::executor;
      is_io_strand(caller) || is_strand_over(caller, state->executor)) {
    caller_strand = std::move(caller);
  }

  // The loop ends only through a co_return. With max_redirects = 2, hops 0 and 1 may be followed,
  // and a redirect answered at hop 2 is an error.
  for (int hop = 0;; ++hop) {
    Url url;
    if (via_unix && !request.url.empty() && request.url.front() == '/') {
      url.host = "localhost";
      url.port = 80;
      url.target = request.url;
    } else {
      auto parsed = parse_url(request.url);
      if (!parsed) co_return core::Err{ClientError{Kind::kInvalidUrl, parsed.error()}};
      url = std::move(*parsed);
    }
    // A unix socket is spoken to without TLS, even when the URL says https.
    const bool tls = url.tls && !via_unix;
    const std::string host_header = via_unix ? std::string("localhost") : url.host_header();
    // The scheme is part of the text, so http and https to one host differ; over a unix socket the
    // socket path takes the place of the host.
    const std::string origin = via_unix ? "unix:" + copts.unix_socket
                                        : (url.tls ? "https://" : "http://") + host_header;
    auto msg = build_message(request, url, host_header);
    // An invalid request ends here, before an exchange exists.
    if (!msg) co_return core::Err{std::move(msg).error()};

    auto ex = std::make_shared<detail::Exchange>(
        state, caller_strand ? *caller_strand : make_io_strand(state->executor), limits);
    core::Result<void, ClientError> r;
    if (caller_strand) {
      // The head is moved in, but the body stays in `msg`, because a redirect may have to send it
      // again.
      r = co_await ex->start(url, tls, origin, std::move(msg->head), msg->body, msg->head_method,
                             deadlines, options.cancel);
      if (!r) ex->finish(false);
    } else {
      r = co_await detail::run_on(
          ex->strand, ex->start(url, tls, origin, std::move(msg->head), msg->body, msg->head_method,
                                deadlines, options.cancel));
      // A failed start must still be finished on the exchange's strand. The branch above is
      // already there; this one has to spawn onto it and wait.
      if (!r) co_await asio::co_spawn(ex->strand, end_exchange(ex), asio::use_awaitable);
    }
    if (!r) co_return core::Err{std::move(r).error()};
    ClientResponse resp(ex);
    const unsigned status = resp.status();
    // With redirects turned off, the redirect answer itself goes to the caller, as does one
    // without a Location below.
    if (copts.max_redirects <= 0 || !is_redirect(status)) co_return std::move(resp);
    // Copied because the header view points into the exchange's parser, while the text is needed
    // after the body has been read.
    std::string location(resp.header("location"));
    if (location.empty()) co_return std::move(resp);
    // Checked before the drain, so no body is read for a redirect that will not be followed.
    if (hop >= copts.max_redirects) {
      co_return core::Err{ClientError{Kind::kRedirect, "too many redirects"}};
    }
    // Drain the body so the connection can be reused, then build the next request.
    auto drained = co_await resp.body();
    // The body of a redirect answer is read like any other, so an error in it ends the send even
    // though its content is not used.
    if (!drained) co_return core::Err{std::move(drained).error()};
    // Rewrites `request` in place for the next pass; `url` is still the one that gave this answer,
    // which the origin check needs.
    auto next = follow(request, std::move(msg->body), url, status, location, via_unix);
    if (!next) co_return core::Err{std::move(next).error()};
  }
}

}  // namespace quillbeck::http
