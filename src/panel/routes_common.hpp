#pragma once
// Small helpers shared by the panel's data-route handlers: JSON answers (keys sorted), the
// {"detail", "error"} and {"error"} error bodies, and the 500 answer of a storage failure that is
// logged under the route module's target.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "http/json_body.hpp"
#include "http/response.hpp"

namespace quillbeck::panel::routes {

using http::bhttp::status;

inline http::Response json_answer(status st, const nlohmann::json& body) {
  return http::Response::json(st,
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
inline http::Response ok_json(const nlohmann::json& body) { return json_answer(status::ok, body); }
// {"detail": detail, "error": code}
inline http::Response detail_error(status st, std::string_view code, std::string_view detail) {
  return json_answer(st, nlohmann::json{{"detail", detail}, {"error", code}});
}
// {"error": code}
inline http::Response code_error(status st, std::string_view code) {
  return json_answer(st, nlohmann::json{{"error", code}});
}
// Logs "{op}: {err}" at ERROR under target and answers 500 {"error": "internal", "op": op}.
inline http::Response internal(std::string_view target, std::string_view op, std::string_view err) {
  core::logger(target)->error("{}: {}", op, err);
  return json_answer(status::internal_server_error,
                     nlohmann::json{{"error", "internal"}, {"op", op}});
}

// A parsed body read as a record of the given keys; a wrong shape gets the same refusal as any
// typed body (422).
template <class T, class F>
core::Result<T, http::Response> read_record(const nlohmann::json& body,
                                            std::vector<std::string_view> keys, F fill) {
  if (!body.is_object()) {
    return core::Err{
        http::json_shape_refusal(core::json_type_error(body, "", "a map").to_string())};
  }
  core::JsonRecordReader r(body, "", std::move(keys));
  T out{};
  fill(r, out);
  auto done = r.finish(std::move(out));
  if (!done) return core::Err{http::json_shape_refusal(done.error().to_string())};
  return std::move(*done);
}

}  // namespace quillbeck::panel::routes
