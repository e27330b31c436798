#include "http/client_exchange.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "http/wire.hpp"

namespace quillbeck::http::detail {

namespace {

// An idle connection is usable while the peer has neither closed it nor sent anything. One
// non-blocking peek per reuse: it keeps the window in which a peer's close can cross a request
// down to the time between this call and the write.
bool alive(Conn& c) {
  char byte;
  ssize_t n = ::recv(c.sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The connection ended before any byte of the answer came.
bool closed_before_answer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The connection ended or was reset in the middle of a body.
bool cut_short(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Bytes of the peer that follow a complete answer, already buffered or waiting on a plain
// socket (a TLS socket may legitimately carry records of its own there). When the last read
// took less than it had room for, the socket held nothing more then, and it is not asked
// again: bytes that come later still keep the connection from being reused, since a checkout
// looks at the socket before it hands a connection out.
bool bytes_follow(Conn& c) {
  if (c.buf.size() > 0) return true;
  if (c.tls || c.drained) return false;
  char byte;
  return ::recv(c.sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The read buffer of a new connection, kept for its life in the pool.
constexpr std::size_t kReadReserve = 16 * 1024;

// Interim answers passed over before the final one; more than this is a broken peer.
constexpr int kMaxInterim = 16;

}  // namespace

// ---- ClientState ---------------------------------------------------------------------------

std::unique_ptr<Conn> ClientState::checkout(const std::string& origin,
                                            const asio::execution_context* context) {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(origin);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      // The most recently returned one of this context.
      auto pos = std::find_if(list.rbegin(), list.rend(),
                              [context](const auto& p) { return p->context == context; });
      if (pos == list.rend()) return nullptr;
      c = std::move(*pos);
      list.erase(std::next(pos).base());
    }
    // Checked and, when stale, closed outside the lock.
    if (Clock::now() - c->idle_since <= options.idle_timeout && alive(*c)) return c;
  }
}

void ClientState::checkin(std::unique_ptr<Conn> c) {
  c->idle_since = Clock::now();
  std::lock_guard lock(mu);
  auto& list = idle[c->origin];
  if (list.size() < options.max_idle_per_origin) list.push_back(std::move(c));
}

// ---- Exchange: expiry and cancellation -----------------------------------------------------

Exchange::~Exchange() = default;

ClientError Exchange::fail(Kind kind, const error_code& ec) const {
  if (aborted) return ClientError{*aborted, abort_detail};
  return ClientError{kind, ec.message()};
}

void Exchange::abort(Kind kind, std::string detail) {
  if (aborted || finished) return;
  aborted = kind;
  abort_detail = std::move(detail);
  if (resolver) resolver->cancel();
  if (conn) {
    error_code ec;
    conn->sock.close(ec);
  }
}

void Exchange::arm(Deadlines deadlines, std::optional<core::CancellationToken> token) {
  overall_at = deadlines.overall;
  head_at = deadlines.head;
  schedule();
  if (token && token->is_cancelled()) {
    abort(Kind::kCancelled);
  } else if (token) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    watch = token->on_cancel([weak, ex = strand] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->abort(Kind::kCancelled);
      });
    });
  }
}

void Exchange::disarm() {
  overall_at.reset();
  head_at.reset();
  step_at.reset();
  if (timer_at) {
    timer_at.reset();
    timer.cancel();
  }
  watch.reset();
}

void Exchange::begin_step(Kind kind, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    step_at.reset();
    return;
  }
  step_kind = kind;
  step_at = Clock::now() + limit;
  schedule();
}

void Exchange::schedule() {
  std::optional<Clock::time_point> due = overall_at;
  if (head_at && (!due || *head_at < *due)) due = head_at;
  if (step_at && (!due || *step_at < *due)) due = step_at;
  if (!due || (timer_at && *timer_at <= *due)) return;
  timer_at = due;
  timer.expires_at(*due);  // a pending wait ends with operation_aborted
  std::weak_ptr<Exchange> weak = weak_from_this();
  timer.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void Exchange::on_timer() {
  timer_at.reset();
  if (aborted || finished) return;
  const auto now = Clock::now();
  if (overall_at && now >= *overall_at) return abort(Kind::kTimeout);
  if (head_at && now >= *head_at) return abort(Kind::kHeadTimeout);
  if (step_at && now >= *step_at) return abort(step_kind);
  schedule();
}

void Exchange::finish(bool reusable) {
  if (finished) return;
  finished = true;
  disarm();
  // A complete answer that more bytes follow: the peer's framing cannot be trusted, and the
  // connection is not reused.
  if (conn && reusable && !aborted && parser && parser->is_done() &&
      parser->get().result() != bhttp::status::switching_protocols && bytes_follow(*conn)) {
    overran = true;
    reusable = false;
  }
  // After a 101 the connection speaks another protocol.
  if (conn && reusable && !aborted && parser && parser->keep_alive() && !parser->need_eof() &&
      conn->buf.size() == 0 && parser->get().result() != bhttp::status::switching_protocols) {
    client->checkin(std::move(conn));
  }
  conn.reset();
}

// ---- Exchange: connecting ------------------------------------------------------------------

Task<core::Result<void, ClientError>> Exchange::connect(const Url& url, bool tls) {
  auto self = shared_from_this();
  const auto& opts = client->options;
  conn = std::make_unique<Conn>(strand);
  // Room for a typical answer (head and body) in one read; the buffer would otherwise start at
  // 512 bytes and keep reading that little at a time.
  conn->buf.reserve(kReadReserve);
  begin_step(Kind::kConnectTimeout, limits.connect);
  error_code ec;
  if (!opts.unix_socket.empty()) {
    asio::local::stream_protocol::endpoint ep(opts.unix_socket);
    conn->sock.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
    if (!ec) {
      auto [e] = co_await conn->sock.async_connect(asio::generic::stream_protocol::endpoint(ep),
                                                   use_tuple);
      ec = e;
    }
    end_step();
    if (ec || aborted) co_return core::Err{fail(Kind::kConnect, ec)};
    co_return core::Ok{};
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  error_code aec;
  auto addr = asio::ip::make_address(url.host, aec);
  if (!aec) {
    endpoints.emplace_back(addr, url.port);
  } else {
    auto [rec, results] = co_await resolver.emplace(strand).async_resolve(
        url.host, std::to_string(url.port), use_tuple);
    if (rec || results.empty() || aborted) {
      end_step();
      if (aborted) co_return core::Err{fail(Kind::kResolve, rec)};
      co_return core::Err{ClientError{Kind::kResolve, rec ? rec.message() : "no address"}};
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
    auto [e] =
        co_await conn->sock.async_connect(asio::generic::stream_protocol::endpoint(ep), use_tuple);
    ec = e;
    if (!ec) break;
  }
  if (ec || aborted) {
    end_step();
    co_return core::Err{fail(Kind::kConnect, ec)};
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
    if (hec || aborted) {
      end_step();
      if (aborted) co_return core::Err{fail(Kind::kTls, hec)};
      std::string detail = hec.message();
      long verify = SSL_get_verify_result(conn->tls->native_handle());
      if (verify != X509_V_OK) {
        detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      co_return core::Err{ClientError{Kind::kTls, std::move(detail)}};
    }
  }
  end_step();
  co_return core::Ok{};
}

// ---- Exchange: the request and the answer's head -------------------------------------------

Task<core::Result<void, ClientError>> Exchange::start(
    const Url& url, bool tls, const std::string& origin, std::string head, std::string_view body,
    bool head_method, Deadlines deadlines, std::optional<core::CancellationToken> token) {
  auto self = shared_from_this();
  arm(deadlines, std::move(token));
  wire = std::move(head);
  const auto buffers = message_buffers(wire, body);
  bool pool = true;
  for (;;) {
    if (aborted) co_return core::Err{ClientError{*aborted, abort_detail}};
    conn =
        pool ? client->checkout(origin, &asio::query(strand, asio::execution::context)) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto r = co_await connect(url, tls);
      if (!r) co_return r;
      conn->origin = origin;
    }
    begin_step(Kind::kHeadTimeout, limits.head);
    auto [wec, wn] =
        co_await on_stream([&](auto& s) { return asio::async_write(s, buffers, use_tuple); });
    if (wec) {
      // Not all of the request went out, so the peer cannot have acted on it: a pooled
      // connection it closed just now is replaced, once, by a new one.
      if (reused && !aborted) {
        conn.reset();
        pool = false;
        continue;
      }
      co_return core::Err{fail(Kind::kSend, wec)};
    }
    // From here on the peer may have acted on the request: it is never sent again. Interim
    // answers (1xx but 101) are passed over.
    for (int interim = 0;; ++interim) {
      parser.emplace();
      parser->header_limit(client->options.header_limit);
      parser->body_limit(boost::none);
      if (head_method) parser->skip(true);
      auto ec = co_await on_stream(
          [&](auto& s) { return read_head(s, conn->buf, *parser, &conn->drained); });
      if (ec) {
        if (!aborted && closed_before_answer(ec) && !parser->got_some() && conn->buf.size() == 0) {
          co_return core::Err{ClientError{Kind::kClosedBeforeAnswer, ec.message()}};
        }
        co_return core::Err{fail(Kind::kReceive, ec)};
      }
      const unsigned status = parser->get().result_int();
      if (status / 100 != 1 || status == 101) break;
      if (interim == kMaxInterim) {
        co_return core::Err{ClientError{Kind::kReceive, "too many interim answers"}};
      }
    }
    end_step();
    head_at.reset();  // a pending wait for it ends as an early one
    if (parser->is_done()) finish(true);
    co_return core::Ok{};
  }
}

// ---- Exchange: the body --------------------------------------------------------------------

// Feeds the bytes already received after the head into the parser's current body buffer, so a
// body that arrived with its head needs no further read. Returns the parser's error, if any.
error_code Exchange::parse_buffered() {
  error_code ec;
  while (conn && conn->buf.size() > 0 && !parser->is_done() && parser->get().body().size > 0) {
    auto used = parser->put(conn->buf.data(), ec);
    conn->buf.consume(used);
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return ec;
}

// One more read into the parser's body buffer, made when the bytes already buffered gave it
// nothing; its wait is the body pause. A coroutine of its own, so that a body that came with
// its head costs no coroutine frame.
Task<error_code> Exchange::read_body_piece() {
  begin_step(Kind::kBodyTimeout, limits.body_pause);
  error_code ec = co_await on_stream(
      [&](auto& s) { return read_more(s, conn->buf, *parser, &conn->drained); });
  end_step();
  if (!ec) ec = parse_buffered();
  co_return ec;
}

void Exchange::begin_chunk() {
  if (chunk_filling) return;
  if (!chunk) chunk.reset(new char[kChunkSize]);
  auto& body = parser->get().body();
  body.data = chunk.get();
  body.size = kChunkSize;
  chunk_filling = true;
}

bool Exchange::chunk_ready() {
  if (finished || aborted || chunk_error) return true;
  begin_chunk();
  chunk_error = parse_buffered();
  if (chunk_error == bhttp::error::need_buffer) chunk_error = {};
  return chunk_error || parser->is_done() || parser->get().body().size < kChunkSize;
}

Task<core::Result<std::optional<std::string_view>, ClientError>> Exchange::read_chunk() {
  auto self = shared_from_this();
  for (;;) {
    if (finished) co_return std::optional<std::string_view>();
    if (aborted) co_return core::Err{ClientError{*aborted, abort_detail}};
    begin_chunk();
    auto& body = parser->get().body();
    error_code ec = chunk_error ? chunk_error : parse_buffered();
    if (!ec && !parser->is_done() && body.size == kChunkSize) ec = co_await read_body_piece();
    chunk_filling = false;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      auto err = fail(Kind::kReceive, ec);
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
  if (finished && overran) co_return core::Err{ClientError{Kind::kBodyOverrun, {}}};
  if (finished) co_return out;
  // Room is never made for more than one byte past the limit: that byte is the refusal.
  const std::size_t limit = limits.body > 0 ? limits.body : std::numeric_limits<std::size_t>::max();
  const std::size_t room_limit = limits.body > 0 ? limits.body + 1 : limit;
  auto too_large = [&] {
    finish(false);
    return ClientError{Kind::kBodyTooLarge, std::to_string(limit)};
  };
  auto len = parser->content_length();
  if (len && *len > limit) co_return core::Err{too_large()};
  // An announced length is trusted for the first allocation only up to this much.
  constexpr std::uint64_t kTrustedLength = 64u << 20;
  const bool sized = len && *len <= kTrustedLength;
  if (sized) out.reserve(*len);
  while (!finished) {
    if (aborted) co_return core::Err{ClientError{*aborted, abort_detail}};
    std::size_t used = out.size();
    if (sized && used < *len) {
      out.resize(*len);  // exactly the announced length
    } else {
      if (out.capacity() - used < 4096) {
        out.reserve(std::min(std::max<std::size_t>(used * 2, 16 * 1024), room_limit));
      }
      out.resize(std::min(out.capacity(), room_limit));
    }
    auto& body = parser->get().body();
    body.data = out.data() + used;
    body.size = out.size() - used;
    const std::size_t room = body.size;
    error_code ec = parse_buffered();
    if (!ec && !parser->is_done() && body.size == room) ec = co_await read_body_piece();
    if (ec == bhttp::error::need_buffer) ec = {};
    out.resize(out.size() - parser->get().body().size);
    if (ec) {
      auto err = fail(Kind::kReceive, ec);
      if (!aborted && cut_short(ec)) {
        err = ClientError{Kind::kBodyCutShort,
                          len ? fmt::format("{} of {} bytes ({})", out.size(), *len, ec.message())
                              : fmt::format("after {} bytes ({})", out.size(), ec.message())};
      }
      finish(false);
      co_return core::Err{std::move(err)};
    }
    if (out.size() > limit) co_return core::Err{too_large()};
    if (parser->is_done()) finish(true);
  }
  if (overran) co_return core::Err{ClientError{Kind::kBodyOverrun, {}}};
  co_return out;
}

}  // namespace quillbeck::http::detail
