#pragma once
// The bearer-key check of the SDK API and the small answer helpers its routes share.
//
// Plain functions over the state's handles; safe from any thread.
#include <optional>
#include <string_view>

#include "auth/keys.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sdk_api/state.hpp"

namespace quillbeck::sdk_api {

// The key record that the request's first `authorization` header presents ("Bearer " and the
// token, exactly), valid now; none otherwise. A value holding a byte other than tab or visible
// ASCII counts as no header. The record is a copy that belongs to the caller.
std::optional<auth::KeyRecord> resolve_key(const http::bhttp::fields& headers,
                                           const SdkApiState& state);

// 401 "unauthorized", plain text.
http::Response unauthorized();
// 403 "forbidden", plain text.
http::Response forbidden();

// The gate of the administration routes (users and panel sessions): only the operator's own
// bearer tokens (`[bearer]` of auth.toml) pass; none when the request may go on, else the answer:
// 401 without a valid key, 403 for a virtual key (an agent's, which must not make itself an
// administrator of the panel).
std::optional<http::Response> require_operator(const http::bhttp::fields& headers,
                                               const SdkApiState& state);

// Plain-text and compact JSON answers.
http::Response text(http::bhttp::status status, std::string body);
http::Response json_answer(http::bhttp::status status, const nlohmann::json& value);
http::Response json_answer(http::bhttp::status status, const nlohmann::ordered_json& value);
// {"error":"<code>"}
http::Response json_error(http::bhttp::status status, std::string_view code);

// The first header of that name (any case), or none.
std::optional<std::string_view> first_header(const http::bhttp::fields& headers,
                                             std::string_view name);

}  // namespace quillbeck::sdk_api
