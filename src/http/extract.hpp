#pragma once
// Typed extraction of the query string and path parameters, with the refusals the handlers'
// callers expect (JSON bodies: json_body.hpp):
//
//   query       400 "Failed to deserialize query string: <message>"
//   path        400 "Invalid URL: Cannot parse `<value>` to a `<type>`"
//
// Every refusal is a plain-text Response the handler returns as it is.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/url.hpp"

namespace quillbeck::http {

// The 400 answer for a query string that does not fit.
Response query_refusal(std::string_view message);

// The decoded pairs of a query string, in order.
class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::vector<std::pair<std::string, std::string>> items)
      : items_(std::move(items)) {}
  // The first value of key.
  std::optional<std::string_view> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

enum class RepeatedKeys { kAllow, kRefuse };

// Parses the request's query; with Refuse, a key given twice is answered
// 400 "Failed to deserialize query string: duplicate field `<key>`".
core::Result<QueryParams, Response> query_params(const Request& req,
                                                 RepeatedKeys repeated = RepeatedKeys::kRefuse);

// Parses the query, then reads a T from it with read(const QueryParams&) returning
// core::Result<T, std::string>; a message from read is answered 400 like the parse errors.
template <class T, class F>
core::Result<T, Response> query_as(const Request& req, F&& read,
                                   RepeatedKeys repeated = RepeatedKeys::kRefuse) {
  auto q = query_params(req, repeated);
  if (!q) return core::Err{std::move(q).error()};
  core::Result<T, std::string> r = read(*q);
  if (!r) return core::Err{query_refusal(r.error())};
  return std::move(*r);
}

// The path parameter name as text (400 when the route has none of that name).
core::Result<std::string, Response> path_param(const Request& req, std::string_view name);
// The path parameter name as a signed 64-bit integer.
core::Result<std::int64_t, Response> path_param_i64(const Request& req, std::string_view name);

}  // namespace quillbeck::http
