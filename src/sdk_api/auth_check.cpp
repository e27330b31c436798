/*
 * Turns the authorization header of a request into a key record and builds the plain-text and JSON
 * answers around that check. resolve_key drops an unfit header value, then asks the currently
 * loaded key store with the state's clock; require_operator builds on it and lets only legacy keys
 * through.
 */
#include "sdk_api/auth_check.hpp"

#include "core/text.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;

std::optional<std::string_view> first_header(const bhttp::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  // The view points into the header fields and is good only while they live unchanged.
  return std::string_view(it->value());
}

std::optional<auth::KeyRecord> resolve_key(const bhttp::fields& headers, const SdkApiState& state) {
  // Without a key store no request has a valid key.
  if (!state.keys) return std::nullopt;
  std::optional<std::string_view> value = first_header(headers, "authorization");
  if (value && !core::is_visible_ascii(*value)) value.reset();
  const auto store = state.keys->load();
  return store->resolve_key(value, state.clock->now());
}

http::Response unauthorized() { return text(bhttp::status::unauthorized, "unauthorized"); }

http::Response forbidden() { return text(bhttp::status::forbidden, "forbidden"); }

std::optional<http::Response> require_operator(const bhttp::fields& headers,
                                               const SdkApiState& state) {
  auto key = resolve_key(headers, state);
  if (!key) return unauthorized();
  if (!key->legacy) return forbidden();
  return std::nullopt;
}

http::Response text(bhttp::status status, std::string body) {
  return http::Response::text(status, std::move(body));
}

http::Response json_answer(bhttp::status status, const nlohmann::json& value) {
  // An indent of -1 gives one compact line. With replace, invalid UTF-8 becomes the replacement
  // character, where the default handler would throw.
  return http::Response::json(status,
                              value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response json_answer(bhttp::status status, const nlohmann::ordered_json& value) {
  return http::Response::json(
      status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

http::Response json_error(bhttp::status status, std::string_view code) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(code);
  return json_answer(status, body);
}

}  // namespace quillbeck::sdk_api
