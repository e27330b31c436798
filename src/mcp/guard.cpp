/*
 * Builds a middleware that answers 403 for an Origin that is not loopback and, when check_host is
 * set, for such a Host; other requests go on to the next handler.
 */
#include "mcp/guard.hpp"

#include "http/browser_guard.hpp"

namespace quillbeck::mcp {

using http::Task;
using http::is_loopback_authority;
using http::is_loopback_origin;

http::Middleware origin_guard(bool check_host) {
  return [check_host](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    const auto& headers = req.headers();
    // A request without an Origin field passes this check.
    if (auto origin = headers.find(http::bhttp::field::origin); origin != headers.end()) {
      if (!is_loopback_origin(origin->value())) {
        co_return http::Response::text(http::bhttp::status::forbidden, "forbidden origin");
      }
    }
    if (check_host && !is_loopback_authority(req.header(http::bhttp::field::host))) {
      co_return http::Response::text(http::bhttp::status::forbidden, "forbidden host");
    }
    co_return co_await next(req);
  };
}

}  // namespace quillbeck::mcp
