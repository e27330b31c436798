#pragma once
// One request as a handler sees it: the head, the body (read on demand, within the server's
// limit), the path parameters the router matched, per-request extensions and the connection's
// peer information, and the server's stop token. Owned by the task serving the connection; not
// shared between threads.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "http/common.hpp"
#include "http/connection_info.hpp"
#include "http/extensions.hpp"

namespace quillbeck::http {

// Why a request body could not be read whole.
struct BodyError {
  enum class Kind { kTooLarge, kRead };
  Kind kind = Kind::kRead;
  std::string detail;  // the I/O or parse error, for Read

  // "length limit exceeded", or the read error's text.
  std::string to_string() const {
    return kind == Kind::kTooLarge ? "length limit exceeded" : detail;
  }
};

namespace detail {
// The connection side of a request, implemented by the server's session: body reading and
// the client-gone signal.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<core::Result<void, BodyError>> read_body() = 0;
  virtual core::CancellationToken client_gone() = 0;
};
}  // namespace detail

class Request {
 public:
  using Message = bhttp::request<bhttp::string_body>;

  Request(Message& message, ConnectionInfo& connection, detail::BodySource* source,
          const core::CancellationToken* stopping = nullptr)
      : message_(&message), connection_(&connection), source_(source), stopping_(stopping) {
    std::string_view t = target();
    auto q = t.find('?');
    path_ = t.substr(0, q);
    if (q != std::string_view::npos) query_ = t.substr(q + 1);
  }

  bhttp::verb method() const { return message_->method(); }
  std::string_view method_string() const { return message_->method_string(); }
  std::string_view target() const { return message_->target(); }
  std::string_view path() const { return path_; }    // the target without its query
  std::string_view query() const { return query_; }  // after '?', empty without one
  unsigned version() const { return message_->version(); }
  const bhttp::fields& headers() const { return message_->base(); }
  std::string_view header(bhttp::field name) const { return message_->base()[name]; }
  std::string_view header(std::string_view name) const { return message_->base()[name]; }
  Message& message() { return *message_; }
  const Message& message() const { return *message_; }

  // Reads the whole body (once; later calls return the same bytes). A body declared longer
  // than the limit is refused before any of it is read.
  Task<core::Result<std::string_view, BodyError>> read_body();
  // Moves the body out; call after read_body.
  std::string take_body() { return std::move(message_->body()); }

  // The path parameter `{name}` of the matched route, percent-decoded.
  std::optional<std::string_view> param(std::string_view name) const {
    for (const auto& [k, v] : params_) {
      if (k == name) return std::string_view(v);
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string_view, std::string>>& params() { return params_; }

  // Cancelled when the server begins to stop. A handler that waits on anything but its own
  // connection (an upstream, a queue) races that wait against stopping().cancelled(), and a
  // streamed answer's producer ends its body when it fires. Without a server, a token that is
  // never cancelled.
  core::CancellationToken stopping() const {
    return stopping_ ? *stopping_ : core::CancellationToken();
  }

  // Cancelled when the client closes or resets its connection while the handler runs, and when
  // the server gives up on the connection after its stop grace period. The connection is
  // watched from the first call until the handler returns, without taking any byte: not while
  // the body is unread or being read (its reads see a close themselves), and once bytes of a
  // request the client pipelined behind this one are there, the watch ends and the token is
  // never cancelled. A handler that waits on someone else (an upstream, a queue, an operator) races
  // the wait against it and drops work nobody will receive. Without a server, a token that is
  // never cancelled.
  core::CancellationToken client_gone() {
    return source_ ? source_->client_gone() : core::CancellationToken();
  }

  Extensions& ext() { return ext_; }
  const Extensions& ext() const { return ext_; }
  ConnectionInfo& connection() { return *connection_; }
  const ConnectionInfo& connection() const { return *connection_; }

 private:
  Message* message_;
  ConnectionInfo* connection_;
  detail::BodySource* source_;
  const core::CancellationToken* stopping_;
  std::string_view path_;
  std::string_view query_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  Extensions ext_;
  bool body_read_ = false;
};

}  // namespace quillbeck::http
