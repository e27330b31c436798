#pragma once
// What the spend read routes share: the strict decoding of their query strings, the start of the
// trailing window, JSON and CSV writing, and the "audit error" answer of a failing statement.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "audit/query.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillbeck::panel::routes {

inline constexpr std::string_view kLogTarget = "quillbeck_panel::routes";

// since_minutes (default 60) and limit (the route's default) of every spend route.
struct SinceQuery {
  std::optional<std::int64_t> since_minutes;
  std::optional<std::int64_t> limit;
};

// The event list's query: the window and limit plus its optional exact-match filters. An empty
// value is a filter for the empty text.
struct EventsQuery {
  std::optional<std::int64_t> since_minutes;
  std::optional<std::int64_t> limit;
  audit::query::EventFilter filter;
};

// A signed 64-bit decimal: digits with an optional leading '+' or '-', nothing else.
core::Result<std::int64_t, std::string> parse_i64(std::string_view key, std::string_view text);

// Decoding from the request; a repeated key or a bad number is the framework's 400 answer.
core::Result<SinceQuery, http::Response> since_query(const http::Request& req);
core::Result<EventsQuery, http::Response> events_query(const http::Request& req);

// The window start: `now` minus the minutes (60 when absent). A window whose start falls outside
// the representable range is held at its end (a huge window reaches back to the earliest instant,
// a huge negative one starts at the latest), never overflowing.
core::UtcTime since_from(std::optional<std::int64_t> minutes, core::UtcTime now);

// A dynamic JSON value as a 200 answer (keys sorted; invalid UTF-8 replaced, never thrown on).
http::Response json_ok(const nlohmann::json& body);
std::string dump(const nlohmann::json& body);

// The 500 answer of a failing statement, after one ERROR line "{op}: {err}".
http::Response audit_error(std::string_view op, std::string_view err);

// One CSV field: quoted (inner quotes doubled) when it holds a comma, quote, CR or LF. A text
// beginning with '=', '+', '-', '@', TAB or CR first gets a leading "'" so that a spreadsheet
// does not run it as a formula.
std::string csv_field(std::string_view value);

}  // namespace quillbeck::panel::routes
