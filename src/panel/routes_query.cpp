/*
 * Turns query strings into typed values and writes the answers of the read routes. Both query
 * decoders go through read_window, which uses opt_i64 and parse_i64, so a number is judged by the
 * same rules in either. The first error text stops the decoding and is handed to http::query_as,
 * which makes the response. The other functions keep no state and can be called in any order.
 */
#include "panel/routes_query.hpp"

#include <spdlog/logger.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "core/log.hpp"

namespace quillbeck::panel::routes {

namespace {

using http::QueryParams;

// Keeps absent and bad apart: a missing key succeeds with an empty optional, and a malformed
// number is an error.
core::Result<std::optional<std::int64_t>, std::string> opt_i64(const QueryParams& q,
                                                               std::string_view key) {
  auto v = q.get(key);
  if (!v) return std::optional<std::int64_t>{};
  auto n = parse_i64(key, *v);
  if (!n) return core::Err{std::move(n).error()};
  return std::optional<std::int64_t>{*n};
}

std::optional<std::string> opt_text(const QueryParams& q, std::string_view key) {
  auto v = q.get(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

core::Result<std::int64_t, std::string> parse_i64(std::string_view key, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' but not a '+'; a sign followed by nothing, or a second sign, fails.
  if (digits.empty() || (text.front() == '+' && digits.front() == '-')) {
    return core::Err{std::string(key) + ": invalid digit found in string"};
  }
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) {
    return core::Err{std::string(key) + ": number too large to fit in target type"};
  }
  // For "12x" from_chars succeeds with 12 and stops at the "x"; comparing the end pointer is what
  // refuses it.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return core::Err{std::string(key) + ": invalid digit found in string"};
  }
  return out;
}

// The `since_minutes` and `limit` keys both queries share.
static core::Result<void, std::string> read_window(const QueryParams& q,
                                                   std::optional<std::int64_t>& since_minutes,
                                                   std::optional<std::int64_t>& limit) {
  // since_minutes is judged before limit, and the outputs are written after both have passed, so
  // an error leaves them untouched.
  auto since = opt_i64(q, "since_minutes");
  if (!since) return core::Err{std::move(since).error()};
  auto lim = opt_i64(q, "limit");
  if (!lim) return core::Err{std::move(lim).error()};
  since_minutes = *since;
  limit = *lim;
  return core::Ok{};
}

core::Result<SinceQuery, http::Response> since_query(const http::Request& req) {
  return http::query_as<SinceQuery>(
      req, [](const QueryParams& q) -> core::Result<SinceQuery, std::string> {
        SinceQuery out;
        if (auto r = read_window(q, out.since_minutes, out.limit); !r) return core::Err{r.error()};
        return out;
      });
}

core::Result<EventsQuery, http::Response> events_query(const http::Request& req) {
  return http::query_as<EventsQuery>(
      req, [](const QueryParams& q) -> core::Result<EventsQuery, std::string> {
        EventsQuery out;
        if (auto r = read_window(q, out.since_minutes, out.limit); !r) return core::Err{r.error()};
        out.filter.agent = opt_text(q, "agent");
        out.filter.app = opt_text(q, "app");
        out.filter.tag_key = opt_text(q, "tag_key");
        out.filter.tag_value = opt_text(q, "tag_value");
        return out;
      });
}

core::UtcTime since_from(std::optional<std::int64_t> minutes, core::UtcTime now) {
  // Any int64 count of minutes, in nanoseconds, fits the wide count of a UtcTime.
  const core::UtcTime start =
      now - core::UtcDuration(static_cast<core::UtcDuration::rep>(minutes.value_or(60)) *
                              60'000'000'000);
  // A negative count puts the start after `now`, which is why the upper end is needed as well as
  // the lower. The cast above comes before the multiplication, since the largest int64 times
  // 60'000'000'000 would overflow 64 bits.
  return start < core::kMinUtcTime ? core::kMinUtcTime
                                   : (start > core::kMaxUtcTime ? core::kMaxUtcTime : start);
}

std::string dump(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response json_ok(const nlohmann::json& body) {
  return http::Response::json(http::bhttp::status::ok, dump(body));
}

// The error text goes to the log, and the client gets the fixed words.
http::Response audit_error(std::string_view op, std::string_view err) {
  core::logger(kLogTarget)->error("{}: {}", op, err);
  return http::Response::text(http::bhttp::status::internal_server_error, "audit error");
}

// The apostrophe is added before the quoting test, so it ends up inside the quotes: =1,2 becomes
// "'=1,2", and a"b becomes "a""b". A leading TAB alone gets the apostrophe without quotes.
std::string csv_field(std::string_view value) {
  std::string text;
  if (!value.empty()) {
    const char c = value.front();
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') text = "'";
  }
  text.append(value);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace quillbeck::panel::routes
