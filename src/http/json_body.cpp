/*
 * Turns a request body into one parsed JSON value, or into the plain-text Response that refuses
 * it. The content type is judged first, so a request of another type is refused without its body
 * being read here; then the body is buffered through the request, and only then parsed. Each step
 * that fails ends the coroutine with its own status, which the caller can return unchanged.
 */
#include "http/json_body.hpp"

#include <boost/beast/core/string.hpp>

namespace quillbeck::http {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value; " application/json ;
  // charset=utf-8" comes down to "application/json".
  std::string_view mime = trim(content_type.substr(0, content_type.find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (!beast::iequals(type, "application")) return false;
  if (beast::iequals(subtype, "json")) return true;
  // The size test keeps the subtraction from wrapping and demands a name before the suffix:
  // "problem+json" passes, a bare "+json" does not.
  return subtype.size() > 5 && beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response json_shape_refusal(std::string_view message) {
  return Response::text(bhttp::status::unprocessable_entity,
                        "Failed to deserialize the JSON body into the target type: " +
                            std::string(message));
}

Task<core::Result<nlohmann::json, Response>> json_body(Request& req) {
  if (!is_json_content_type(req.header(bhttp::field::content_type))) {
    co_return core::Err{Response::text(bhttp::status::unsupported_media_type,
                                       "Expected request with `Content-Type: application/json`")};
  }
  auto body = co_await req.read_body();
  if (!body) {
    auto status = body.error().kind == BodyError::Kind::kTooLarge ? bhttp::status::payload_too_large
                                                                  : bhttp::status::bad_request;
    co_return core::Err{
        Response::text(status, "Failed to buffer the request body: " + body.error().to_string())};
  }
  auto parsed = core::parse_json(*body);
  if (parsed) co_return std::move(*parsed);
  // A repeated key is a shape error, but only when the text is otherwise valid JSON.
  if (parsed.error().message.rfind("duplicate field", 0) == 0) {
    // The first error tells only of the repeated key, so the text is parsed again with repeats
    // allowed to learn whether its syntax holds. {"a":1,"a":2} ends as 422, the same text without
    // its closing brace as 400.
    auto lenient = core::parse_json(*body, core::JsonParseOptions{.allow_duplicate_keys = true});
    if (lenient) co_return core::Err{json_shape_refusal(parsed.error().to_string())};
    co_return core::Err{Response::text(
        bhttp::status::bad_request,
        "Failed to parse the request body as JSON: " + lenient.error().to_string())};
  }
  co_return core::Err{Response::text(
      bhttp::status::bad_request,
      "Failed to parse the request body as JSON: " + parsed.error().to_string())};
}

}  // namespace quillbeck::http
