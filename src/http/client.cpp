#include "http/client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/strand.hpp"
#include "http/wire.hpp"
#include "http/url.hpp"

namespace quillbeck::http {

std::string ClientError::text() const {
  switch (kind) {
    case Kind::InvalidUrl: return "invalid URL: " + detail;
    case Kind::Resolve: return "name resolution failed: " + detail;
    case Kind::Connect: return "connect failed: " + detail;
    case Kind::Tls: return "TLS handshake failed: " + detail;
    case Kind::Send: return "sending the request failed: " + detail;
    case Kind::Receive: return "receiving the answer failed: " + detail;
    case Kind::Timeout: return "request timed out";
    case Kind::Cancelled: return "request cancelled";
    case Kind::Redirect: return "redirect failed: " + detail;
  }
  return detail;
}

namespace detail {

// Runs t on strand and hands its value back (co_spawn needs a default-constructible value).
template <class T>
Task<std::optional<T>> as_optional(Task<T> t) {
  co_return co_await std::move(t);
}
template <class T>
Task<T> run_on(asio::any_io_executor strand, Task<T> t) {
  auto r = co_await asio::co_spawn(strand, as_optional(std::move(t)), asio::use_awaitable);
  co_return std::move(*r);
}

using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket&>;
using Clock = std::chrono::steady_clock;
using Kind = ClientError::Kind;

struct Conn {
  explicit Conn(asio::any_io_executor ex) : sock(std::move(ex)) {}
  Socket sock;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buf;
  std::string origin;
  Clock::time_point idle_since;
};

struct ClientState {
  asio::any_io_executor executor;
  ClientOptions options;
  std::unique_ptr<asio::ssl::context> tls;

  mutable std::mutex mu;  // guards idle
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  // A pooled connection to origin that still looks usable, or nothing.
  std::unique_ptr<Conn> checkout(const std::string& origin) {
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(origin);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      auto now = Clock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        auto idle_for = now - c->idle_since;
        if (idle_for > options.idle_timeout || (idle_for >= kProbeAfterIdle && !alive(*c))) {
          stale.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
    }
    return found;
  }

  void checkin(std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    auto& list = idle[c->origin];
    if (list.size() < options.max_idle_per_origin) list.push_back(std::move(c));
  }

  // A connection that has waited in the pool this long is first checked for a close or stray
  // bytes from the peer (peers drop idle connections after seconds, not microseconds). One taken
  // sooner goes out as it is: should the peer have closed it after all, the request is sent again
  // on a new connection when nothing came back (see Exchange::start).
  static constexpr auto kProbeAfterIdle = std::chrono::seconds(1);

  // An idle connection is usable while the peer has neither closed it nor sent anything.
  static bool alive(Conn& c) {
    char byte;
    ssize_t n = ::recv(c.sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Exchange : std::enable_shared_from_this<Exchange> {
  using Parser = bhttp::response_parser<bhttp::buffer_body>;

  Exchange(std::shared_ptr<ClientState> c, asio::any_io_executor s)
      : client(std::move(c)), strand(s), deadline(s) {}

  std::shared_ptr<ClientState> client;
  asio::any_io_executor strand;
  asio::steady_timer deadline;
  std::optional<asio::steady_timer> connect_timer;  // made only when a connection is opened
  std::optional<asio::ip::tcp::resolver> resolver;  // made only when a name is resolved
  std::unique_ptr<Conn> conn;
  std::string wire;  // the request head (and a small body) being written
  std::optional<Parser> parser;
  std::optional<Kind> aborted;
  std::string abort_detail;
  bool finished = false;
  std::shared_ptr<asio::cancellation_signal> cancel_signal;
  static constexpr std::size_t kChunkSize = 64 * 1024;
  std::unique_ptr<char[]> chunk;  // allocated on the first chunked read

  ClientError fail(Kind kind, const error_code& ec) const {
    if (aborted) return ClientError{*aborted, abort_detail};
    return ClientError{kind, ec.message()};
  }

  // On the strand.
  void abort(Kind kind, std::string detail = {}) {
    if (aborted || finished) return;
    aborted = kind;
    abort_detail = std::move(detail);
    if (resolver) resolver->cancel();
    if (conn) {
      error_code ec;
      conn->sock.close(ec);
    }
  }

  void arm(std::optional<Clock::time_point> at, std::optional<core::CancellationToken> token) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    if (at) {
      deadline.expires_at(*at);
      deadline.async_wait([weak](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->abort(Kind::Timeout);
      });
    }
    if (token) {
      cancel_signal = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(strand, watch_token(*token, weak),
                     asio::bind_cancellation_slot(cancel_signal->slot(), [](std::exception_ptr) {}));
    }
  }

  // Aborts the exchange when the token fires; stopped through cancel_signal when the exchange
  // ends first.
  static Task<void> watch_token(core::CancellationToken token, std::weak_ptr<Exchange> weak) {
    try {
      co_await token.cancelled();
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (auto self = weak.lock()) self->abort(Kind::Cancelled);
  }

  void disarm() {
    deadline.cancel();
    if (cancel_signal) {
      auto sig = std::move(cancel_signal);
      asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
    }
  }

  // On the strand: the body is complete; the connection goes back to the pool when reusable.
  void finish(bool reusable) {
    if (finished) return;
    finished = true;
    disarm();
    if (conn && reusable && !aborted && parser && parser->keep_alive() && !parser->need_eof() &&
        conn->buf.size() == 0) {
      client->checkin(std::move(conn));
    }
    conn.reset();
  }

  ~Exchange() {
    if (cancel_signal) {
      auto sig = std::move(cancel_signal);
      asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
    }
  }

  Task<core::Result<void, ClientError>> connect(const Url& url, bool tls);
  // Arms the deadline and the token, then connects (or takes a pooled connection), sends the
  // request and reads the answer's head.
  Task<core::Result<void, ClientError>> start(Url url, bool tls, std::string origin,
                                              bhttp::request<bhttp::string_body>& msg,
                                              std::optional<Clock::time_point> deadline,
                                              std::optional<core::CancellationToken> token);
  Task<core::Result<std::optional<std::string_view>, ClientError>> read_chunk();
  Task<core::Result<std::string, ClientError>> read_all();

  // On the strand: feeds the bytes already received after the head into the parser's current
  // body buffer, so a body that arrived with its head needs no further read. Returns the
  // parser's error, if any.
  error_code parse_buffered() {
    error_code ec;
    while (conn && conn->buf.size() > 0 && !parser->is_done() &&
           parser->get().body().size > 0) {
      auto used = parser->put(conn->buf.data(), ec);
      conn->buf.consume(used);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) return {};
      if (ec) return ec;
      if (used == 0) break;
    }
    return ec;
  }

  template <class Op>
  auto on_stream(Op&& op) {
    return conn->tls ? op(*conn->tls) : op(conn->sock);
  }
};

Task<core::Result<void, ClientError>> Exchange::connect(const Url& url, bool tls) {
  auto self = shared_from_this();
  const auto& opts = client->options;
  conn = std::make_unique<Conn>(strand);
  std::weak_ptr<Exchange> weak = self;
  if (opts.connect_timeout.count() > 0) {
    connect_timer.emplace(strand);
    connect_timer->expires_after(opts.connect_timeout);
    connect_timer->async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->abort(Kind::Connect, "timed out");
    });
  }
  error_code ec;
  if (!opts.unix_socket.empty()) {
    asio::local::stream_protocol::endpoint ep(opts.unix_socket);
    conn->sock.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
    if (!ec) {
      auto [e] = co_await conn->sock.async_connect(asio::generic::stream_protocol::endpoint(ep),
                                                    use_tuple);
      ec = e;
    }
    if (connect_timer) connect_timer->cancel();
    if (ec) co_return core::Err{fail(Kind::Connect, ec)};
    co_return core::Ok{};
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  error_code aec;
  auto addr = asio::ip::make_address(url.host, aec);
  if (!aec) {
    endpoints.emplace_back(addr, url.port);
  } else {
    auto [rec, results] =
        co_await resolver.emplace(strand).async_resolve(url.host, std::to_string(url.port),
                                                        use_tuple);
    if (rec || results.empty()) {
      if (connect_timer) connect_timer->cancel();
      if (aborted) co_return core::Err{fail(Kind::Resolve, rec)};
      co_return core::Err{ClientError{Kind::Resolve, rec ? rec.message() : "no address"}};
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  ec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (aborted) break;
    error_code ignored;
    conn->sock.close(ignored);
    conn->sock.open(asio::generic::stream_protocol(ep.protocol().family(), IPPROTO_TCP), ec);
    if (ec) continue;
    auto [e] = co_await conn->sock.async_connect(asio::generic::stream_protocol::endpoint(ep),
                                                  use_tuple);
    ec = e;
    if (!ec) break;
  }
  if (ec || aborted) {
    if (connect_timer) connect_timer->cancel();
    co_return core::Err{fail(Kind::Connect, ec)};
  }
  conn->sock.set_option(asio::ip::tcp::no_delay(true), ec);

  if (tls) {
    conn->tls = std::make_unique<TlsStream>(conn->sock, *client->tls);
    if (aec) {  // a name, not an address literal: send it as SNI
      SSL_set_tlsext_host_name(conn->tls->native_handle(), url.host.c_str());
    }
    if (opts.verify_tls) {
      conn->tls->set_verify_mode(asio::ssl::verify_peer);
      conn->tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
    }
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) {
      if (connect_timer) connect_timer->cancel();
      std::string detail = hec.message();
      long verify = SSL_get_verify_result(conn->tls->native_handle());
      if (verify != X509_V_OK) {
        detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      if (aborted) co_return core::Err{fail(Kind::Tls, hec)};
      co_return core::Err{ClientError{Kind::Tls, std::move(detail)}};
    }
  }
  if (connect_timer) connect_timer->cancel();
  co_return core::Ok{};
}

namespace {
bool retryable(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == bhttp::error::partial_message;
}
}  // namespace

Task<core::Result<void, ClientError>> Exchange::start(
    Url url, bool tls, std::string origin, bhttp::request<bhttp::string_body>& msg,
    std::optional<Clock::time_point> deadline, std::optional<core::CancellationToken> token) {
  auto self = shared_from_this();
  arm(deadline, std::move(token));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (aborted) co_return core::Err{ClientError{*aborted, abort_detail}};
    conn = client->checkout(origin);
    bool reused = conn != nullptr;
    if (!conn) {
      auto r = co_await connect(url, tls);
      if (!r) co_return r;
      conn->origin = origin;
    }
    wire.clear();
    append_head(wire, msg);
    auto buffers = message_buffers(wire, msg.body());
    auto [wec, wn] =
        co_await on_stream([&](auto& s) { return asio::async_write(s, buffers, use_tuple); });
    if (wec) {
      if (reused && !aborted) continue;  // a pooled connection the peer had just closed
      co_return core::Err{fail(Kind::Send, wec)};
    }
    parser.emplace();
    parser->header_limit(client->options.header_limit);
    parser->body_limit(boost::none);
    if (msg.method() == bhttp::verb::head) parser->skip(true);
    auto rec = co_await on_stream([&](auto& s) { return read_head(s, conn->buf, *parser); });
    if (rec) {
      if (reused && !aborted && retryable(rec) && conn->buf.size() == 0) continue;
      co_return core::Err{fail(Kind::Receive, rec)};
    }
    if (parser->is_done()) finish(true);
    co_return core::Ok{};
  }
  co_return core::Err{ClientError{Kind::Receive, "connection closed by peer"}};
}

Task<core::Result<std::optional<std::string_view>, ClientError>> Exchange::read_chunk() {
  auto self = shared_from_this();
  for (;;) {
    if (finished) co_return std::optional<std::string_view>();
    if (aborted) co_return core::Err{ClientError{*aborted, abort_detail}};
    if (!chunk) chunk.reset(new char[kChunkSize]);
    auto& body = parser->get().body();
    body.data = chunk.get();
    body.size = kChunkSize;
    error_code ec = parse_buffered();
    if (!ec && !parser->is_done() && body.size == kChunkSize) {
      ec = co_await on_stream([&](auto& s) { return read_more(s, conn->buf, *parser); });
      if (!ec) ec = parse_buffered();
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      auto err = fail(Kind::Receive, ec);
      finish(false);
      co_return core::Err{std::move(err)};
    }
    std::size_t got = kChunkSize - parser->get().body().size;
    if (parser->is_done()) finish(true);
    if (got > 0) co_return std::optional<std::string_view>(std::string_view(chunk.get(), got));
  }
}

Task<core::Result<std::string, ClientError>> Exchange::read_all() {
  auto self = shared_from_this();
  std::string out;
  if (finished) co_return out;
  auto len = parser->content_length();
  if (len && *len < (64u << 20)) out.reserve(*len);
  while (!finished) {
    if (aborted) co_return core::Err{ClientError{*aborted, abort_detail}};
    std::size_t used = out.size();
    if (len && used < *len && *len < (64u << 20)) {
      out.resize(*len);  // exactly the announced length
    } else {
      if (out.capacity() - used < 4096) out.reserve(std::max<std::size_t>(used * 2, 16 * 1024));
      out.resize(out.capacity());
    }
    auto& body = parser->get().body();
    body.data = out.data() + used;
    body.size = out.size() - used;
    const std::size_t room = body.size;
    error_code ec = parse_buffered();
    if (!ec && !parser->is_done() && body.size == room) {
      ec = co_await on_stream([&](auto& s) { return read_more(s, conn->buf, *parser); });
      if (!ec) ec = parse_buffered();
    }
    out.resize(out.size() - parser->get().body().size);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      auto err = fail(Kind::Receive, ec);
      finish(false);
      co_return core::Err{std::move(err)};
    }
    if (parser->is_done()) finish(true);
  }
  co_return out;
}

}  // namespace detail

// ---- ClientResponse ------------------------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<detail::Exchange> ex) : ex_(std::move(ex)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

unsigned ClientResponse::status() const { return ex_->parser->get().result_int(); }
const bhttp::fields& ClientResponse::headers() const { return ex_->parser->get().base(); }
std::string_view ClientResponse::header(std::string_view name) const {
  return ex_->parser->get().base()[name];
}
bool ClientResponse::done() const { return ex_->finished; }

// A caller whose own coroutine runs on the exchange's strand reads directly; any other caller
// hands the read to the strand. (The strand merely being on this thread's call stack is not
// enough: another executor's handler may be running nested inside it.)
Task<core::Result<std::string, ClientError>> ClientResponse::body() {
  auto ex = ex_;
  if ((co_await asio::this_coro::executor) == ex->strand) co_return co_await ex->read_all();
  co_return co_await detail::run_on(ex->strand, ex->read_all());
}

Task<core::Result<std::optional<std::string_view>, ClientError>> ClientResponse::next_chunk() {
  auto ex = ex_;
  if ((co_await asio::this_coro::executor) == ex->strand) co_return co_await ex->read_chunk();
  co_return co_await detail::run_on(ex->strand, ex->read_chunk());
}

// ---- Client --------------------------------------------------------------------------------

core::Result<Client, ClientError> Client::make(asio::any_io_executor executor,
                                               ClientOptions options) {
  auto st = std::make_shared<detail::ClientState>();
  st->executor = std::move(executor);
  st->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  st->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  st->tls->set_default_verify_paths(ec);
  if (!options.ca_file.empty()) {
    st->tls->load_verify_file(options.ca_file, ec);
    if (ec) {
      return core::Err{ClientError{ClientError::Kind::Tls,
                                   "cannot load " + options.ca_file + ": " + ec.message()}};
    }
  }
  st->tls->set_verify_mode(options.verify_tls ? asio::ssl::verify_peer : asio::ssl::verify_none);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(st->tls->native_handle(), kAlpn, sizeof kAlpn);
  st->options = std::move(options);
  return Client(std::move(st));
}

std::size_t Client::idle_connections() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [k, v] : state_->idle) n += v.size();
  return n;
}

namespace {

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

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Task<void> end_exchange(std::shared_ptr<detail::Exchange> ex) {
  ex->finish(false);
  co_return;
}

}  // namespace

Task<core::Result<ClientResponse, ClientError>> Client::send(ClientRequest request,
                                                             RequestOptions options) {
  using Kind = ClientError::Kind;
  auto state = state_;
  const auto& copts = state->options;
  auto timeout = options.timeout.value_or(copts.timeout);
  std::optional<detail::Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = detail::Clock::now() + timeout;
  const bool via_unix = !copts.unix_socket.empty();
  // A caller already running on a strand of the client's executor (a server session, for
  // instance) runs the exchange there directly: no strand of its own, no hand-offs.
  std::optional<asio::any_io_executor> caller_strand;
  if (auto caller = co_await asio::this_coro::executor; is_strand_over(caller, state->executor)) {
    caller_strand = std::move(caller);
  }

  for (int hop = 0;; ++hop) {
    Url url;
    if (via_unix && !request.url.empty() && request.url.front() == '/') {
      url.host = "localhost";
      url.port = 80;
      url.target = request.url;
    } else {
      auto parsed = parse_url(request.url);
      if (!parsed) co_return core::Err{ClientError{Kind::InvalidUrl, parsed.error()}};
      url = std::move(*parsed);
    }
    const bool tls = url.tls && !via_unix;
    std::string host_header = via_unix ? std::string("localhost") : url.host_header();
    std::string origin = via_unix ? "unix:" + copts.unix_socket
                                  : (url.tls ? "https://" : "http://") + host_header;

    bhttp::request<bhttp::string_body> msg;
    // The caller's headers become the message's own; they are copied only when a redirect may
    // need them again.
    bhttp::fields& fields = msg;
    fields = copts.max_redirects > 0 ? request.headers : std::move(request.headers);
    for (auto it = fields.begin(); it != fields.end();) {
      if (framing_header(it->name())) {
        it = fields.erase(it);
        continue;
      }
      if (!valid_header_name(it->name_string()) || !valid_header_value(it->value())) {
        co_return core::Err{ClientError{Kind::Send, "invalid header " + std::string(it->name_string())}};
      }
      ++it;
    }
    msg.method(request.method);
    msg.target(url.target);
    msg.version(11);
    msg.set(bhttp::field::host, host_header);
    msg.body() = std::move(request.body);
    msg.prepare_payload();
    msg.keep_alive(true);

    auto ex = std::make_shared<detail::Exchange>(
        state, caller_strand ? *caller_strand : make_io_strand(state->executor));
    core::Result<void, ClientError> r;
    if (caller_strand) {
      r = co_await ex->start(url, tls, origin, msg, deadline, options.cancel);
      if (!r) ex->finish(false);
    } else {
      r = co_await detail::run_on(ex->strand,
                                  ex->start(url, tls, origin, msg, deadline, options.cancel));
      if (!r) co_await asio::co_spawn(ex->strand, end_exchange(ex), asio::use_awaitable);
    }
    if (!r) co_return core::Err{std::move(r).error()};
    ClientResponse resp(ex);
    unsigned status = resp.status();
    if (copts.max_redirects <= 0 || !is_redirect(status)) co_return std::move(resp);
    std::string location(resp.header("location"));
    if (location.empty()) co_return std::move(resp);
    if (hop >= copts.max_redirects) {
      co_return core::Err{ClientError{Kind::Redirect, "too many redirects"}};
    }
    // Follow: drain the body so the connection can be reused, then build the next request.
    auto drained = co_await resp.body();
    if (!drained) co_return core::Err{std::move(drained).error()};
    std::string next_url;
    if (via_unix && location.front() == '/') {
      next_url = location;
    } else {
      std::string base_text = via_unix ? "http://localhost" + url.target : request.url;
      auto base = boost::urls::parse_uri(base_text);
      auto ref = boost::urls::parse_uri_reference(location);
      boost::urls::url dest;
      if (!base || !ref || !boost::urls::resolve(*base, *ref, dest)) {
        co_return core::Err{ClientError{Kind::Redirect, "invalid Location: " + location}};
      }
      next_url = std::string(dest.buffer());
    }
    auto next = parse_url(next_url);
    if (!via_unix && (!next || next->origin() != url.origin())) {
      // Credentials do not follow a redirect to another origin.
      request.headers.erase(bhttp::field::authorization);
      request.headers.erase(bhttp::field::cookie);
      request.headers.erase(bhttp::field::proxy_authorization);
    }
    if (status == 303 ||
        ((status == 301 || status == 302) && request.method == bhttp::verb::post)) {
      if (request.method != bhttp::verb::head) request.method = bhttp::verb::get;
      request.body.clear();
      request.headers.erase(bhttp::field::content_type);
    } else {
      request.body = std::move(msg.body());
    }
    request.url = std::move(next_url);
  }
}

}  // namespace quillbeck::http
