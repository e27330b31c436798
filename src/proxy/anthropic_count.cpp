/*
 * Gets an input-token count for a request body from a remote endpoint and falls back to an
 * estimate from the body's size. The estimate function awaits the count function, which filters
 * the body, posts it and reads the reply. Each failure it checks for ends in the same empty
 * result, so the fallback has one case to handle. The body is passed as a view and must stay alive
 * until the task finishes.
 */
#include "proxy/anthropic_count.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "proxy/body.hpp"

namespace quillbeck::proxy {
namespace {

using nlohmann::json;

// A reply larger than this is no token count.
constexpr std::size_t kReplyLimit = 64 * 1024;

std::optional<std::int64_t> read_count(std::string_view reply) {
  auto parsed = core::parse_json(reply, core::JsonParseOptions{.allow_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("input_tokens");
  if (it == parsed->end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so this test has to come first. A count of
  // 2^63 does not fit the signed result and is clamped to 2^63 - 1 instead of turning negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > kMax ? kMax : v);
  }
  // Parsed non-negative integers were handled above, so this takes the negative ones, which the
  // estimate later rejects. A value such as 12.0 is a float and gives none.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

http::Client CountConfig::default_client(boost::asio::any_io_executor executor) {
  // The default settings load no extra trust anchor, so this cannot fail.
  return std::move(*http::Client::make(std::move(executor)));
}

std::optional<std::string> count_tokens_body(std::string_view body) {
  auto parsed = core::parse_json(body, core::JsonParseOptions{.allow_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json out = json::object();
  // Members are moved out, as the parsed body is not used again. For example,
  // {"model":"m","max_tokens":5,"messages":[]} becomes {"messages":[],"model":"m"}, sorted by key
  // whatever the order of this list.
  for (const char* name : {"model", "messages", "system", "tools", "tool_choice", "thinking"}) {
    auto it = parsed->find(name);
    if (it != parsed->end()) out[name] = std::move(*it);
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

http::Task<std::optional<std::int64_t>> count_input_tokens(const CountConfig& cfg,
                                                           std::string_view body,
                                                           store::BlockingPool* cpu) {
  // Checked first, so that without a client the body is not parsed at all.
  if (!cfg.client) co_return std::nullopt;
  std::optional<std::string> filtered;
  // A body of exactly 65536 bytes is still parsed inline, and so is one of any size when no pool
  // is given.
  if (cpu != nullptr && body.size() > kCpuOffloadBytes) {
    // The lambda captures the view and not the bytes, which the pool thread reads while this
    // coroutine is suspended.
    auto filter = [body] { return count_tokens_body(body); };
    filtered = co_await cpu->run(filter);
  } else {
    filtered = count_tokens_body(body);
  }
  if (!filtered) co_return std::nullopt;

  http::ClientRequest req;
  req.method = http::bhttp::verb::post;
  req.url = cfg.base_url + "/v1/messages/count_tokens";
  req.headers.set("x-api-key", cfg.api_key);
  req.headers.set("anthropic-version", "2023-06-01");
  req.headers.set(http::bhttp::field::content_type, "application/json");
  req.body = std::move(*filtered);
  http::RequestOptions opts;
  opts.timeout = cfg.timeout;
  opts.body_limit = kReplyLimit;
  http::Client client = *cfg.client;
  auto sent = co_await client.send(std::move(req), opts);
  if (!sent) co_return std::nullopt;
  if (sent->status() < 200 || sent->status() > 299) co_return std::nullopt;
  auto reply = co_await sent->body();
  if (!reply) co_return std::nullopt;
  co_return read_count(*reply);
}

http::Task<std::int64_t> estimate_input_tokens_anthropic(const CountConfig& cfg,
                                                         std::string_view body,
                                                         store::BlockingPool* cpu) {
  auto counted = co_await count_input_tokens(cfg, body, cpu);
  // A count of zero or below is treated like no count. The fallback measures the whole original
  // body, not the filtered one: 10 bytes give 3.
  if (counted && *counted > 0) co_return *counted;
  co_return bytes_div4_ceil(body.size());
}

}  // namespace quillbeck::proxy
