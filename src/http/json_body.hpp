#pragma once
// Reading a request body as JSON, with the refusals the handlers' callers expect:
//
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <read error>"
//   400 "Failed to parse the request body as JSON: <reader message>"
//   422 "Failed to deserialize the JSON body into the target type: <reader message>"
//       (a key given twice included)
//
// Every refusal is a plain-text Response the handler returns as it is.
#include <string_view>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillbeck::http {

// True for "application/json", "application/<x>+json", parameters allowed, any letter case.
bool is_json_content_type(std::string_view content_type);

// The 422 answer for a JSON body of the wrong shape.
Response json_shape_refusal(std::string_view message);

// Reads and parses the body as one JSON value; a key given twice is refused (422).
Task<core::Result<nlohmann::json, Response>> json_body(Request& req);

// Reads the body as a T through core::read_json_value<T> (a core::JsonValue<T> reader).
template <class T>
Task<core::Result<T, Response>> json_as(Request& req) {
  auto value = co_await json_body(req);
  if (!value) co_return core::Err{std::move(value).error()};
  auto r = core::read_json_value<T>(*value, "");
  if (!r) co_return core::Err{json_shape_refusal(r.error().to_string())};
  co_return std::move(*r);
}

}  // namespace quillbeck::http
