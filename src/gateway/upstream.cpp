/*
 * Sends probes and pool requests over one HTTP client: a probe shrinks its exchange to a bool,
 * while forwarding walks a list until one answer is accepted. The client is settled at
 * construction. Forwarding reports an attempt through the callback before it moves on or returns,
 * so the caller's breakers are current when the next target is tried.
 */
#include "gateway/upstream.hpp"

#include <exception>

namespace quillbeck::gateway {

std::string probe_url(std::string_view base_url, std::string_view probe_path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out += probe_path;
  return out;
}

http::Client Upstream::make_client(asio_executor executor, const http::ClientOptions& options) {
  auto c = http::Client::make(executor, options);
  if (c) return std::move(*c);
  // The given options are dropped whole, time limits included, not just the one that failed.
  auto fallback = http::Client::make(executor, http::ClientOptions{});
  if (!fallback) std::terminate();  // default settings load nothing that can fail
  return std::move(*fallback);
}

Upstream::Upstream(asio_executor executor, UpstreamOptions options)
    : client_(make_client(std::move(executor), options.client)),
      probe_timeout_(options.probe_timeout) {}

Task<bool> Upstream::probe(std::string url, std::optional<core::CancellationToken> cancel) {
  http::ClientRequest req;
  req.method = bhttp::verb::get;
  req.url = std::move(url);
  http::RequestOptions opts;
  opts.timeout = probe_timeout_;
  opts.cancel = std::move(cancel);
  co_return co_await probe_exchange(std::move(req), std::move(opts));
}

Task<bool> Upstream::probe_exchange(http::ClientRequest req, http::RequestOptions opts) {
  auto resp = co_await client_.send(std::move(req), opts);
  if (!resp) co_return false;
  // The body is read so that the connection can serve the next probe; it counts towards the
  // probe's time-out.
  auto body = co_await resp->body();
  co_return body.has_value() && resp->status() >= 200 && resp->status() <= 299;
}

Task<PoolAnswer> Upstream::forward(const std::vector<Target>& targets, std::string_view path,
                                   const bhttp::fields& agent_headers, std::string_view body,
                                   std::optional<core::CancellationToken> cancel,
                                   const Record& record,
                                   std::optional<std::chrono::milliseconds> head_timeout) {
  PoolAnswer out;
  for (const auto& t : targets) {
    http::ClientRequest req;
    req.method = bhttp::verb::post;
    req.url = t.base_url;
    req.url += path;
    // Assigned first because insert appends rather than replaces, which keeps the agent's fields
    // ahead of the member's.
    req.headers = agent_headers;
    bool bad_header = false;
    for (const auto& [name, value] : t.headers) {
      try {
        req.headers.insert(name, value);
      } catch (const std::exception&) {  // a name Beast refuses (too long)
        bad_header = true;
      }
    }
    if (bad_header) {
      record(t, true);
      continue;
    }
    req.body.assign(body);
    http::RequestOptions opts;
    opts.cancel = cancel;
    opts.head_timeout = head_timeout;
    auto resp = co_await client_.send(std::move(req), std::move(opts));
    // Tested before the general error case; otherwise a caller hanging up would count as a failure
    // of a healthy member.
    if (!resp && resp.error().kind == http::ClientError::Kind::kCancelled) {
      out.cancelled = true;
      co_return out;
    }
    if (!resp) {
      record(t, true);
      continue;
    }
    const unsigned status = resp->status();
    // Other client errors count as success: a 404 shows a member that works, and another would
    // likely answer the same.
    if (status == 429 || (status >= 500 && status <= 599)) {
      record(t, true);
      continue;
    }
    record(t, false);
    out.response.emplace(std::move(*resp));
    out.target = t;
    co_return out;
  }
  // Reached with no targets or after all failed: no response, and cancelled stays false.
  co_return out;
}

}  // namespace quillbeck::gateway
