/*
 * Reads query and path parameters out of a request, carrying a failure as a finished 400 Response
 * in the Result's error. The integer reader builds on the text reader, so a missing parameter and
 * a malformed number get different messages.
 */
#include "http/extract.hpp"

#include <boost/beast/core/string.hpp>

namespace quillbeck::http {

std::optional<std::string_view> QueryParams::get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    // The view points into items_, so it must not outlive this object.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

Response query_refusal(std::string_view message) {
  return Response::text(bhttp::status::bad_request,
                        "Failed to deserialize query string: " + std::string(message));
}

core::Result<QueryParams, Response> query_params(const Request& req, RepeatedKeys repeated) {
  auto items = parse_form(req.query());
  if (repeated == RepeatedKeys::kRefuse) {
    // Compares each key with those before it: a=1&b=2&a=3 is refused at the third pair, whatever
    // the values.
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (items[i].first == items[j].first) {
          return core::Err{query_refusal("duplicate field `" + items[i].first + "`")};
        }
      }
    }
  }
  return QueryParams(std::move(items));
}

core::Result<std::string, Response> path_param(const Request& req, std::string_view name) {
  auto v = req.param(name);
  if (!v) {
    return core::Err{Response::text(bhttp::status::bad_request,
                                    "Invalid URL: missing path parameter `" + std::string(name) + "`")};
  }
  return std::string(*v);
}

core::Result<std::int64_t, Response> path_param_i64(const Request& req, std::string_view name) {
  auto v = path_param(req, name);
  if (!v) return core::Err{std::move(v).error()};
  std::int64_t out = 0;
  const char* first = v->data();
  const char* last = first + v->size();
  // from_chars takes a leading minus but no plus, so +5 is read from the 5.
  if (!v->empty() && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  // 12x stops at x, short of last, and is refused; a number beyond 64 bits fails through ec.
  if (v->empty() || ec != std::errc() || ptr != last) {
    return core::Err{Response::text(bhttp::status::bad_request,
                                    "Invalid URL: Cannot parse `" + *v + "` to a `i64`")};
  }
  return out;
}

}  // namespace quillbeck::http
