#pragma once
// Reading a route's JSON body into its request record: the framework's refusals (415, 413, 400)
// come from http::json_body, a record of the wrong shape is refused 422. Header-only.
#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "core/result.hpp"
#include "http/json_body.hpp"

namespace quillbeck::sdk_api {

// read(const nlohmann::json&) returns core::Result<T, core::JsonReadError>.
template <class T, class F>
http::Task<core::Result<T, http::Response>> read_record(http::Request& req, F read) {
  auto value = co_await http::json_body(req);
  if (!value) co_return core::Err{std::move(value).error()};
  core::Result<T, core::JsonReadError> record = read(*value);
  if (!record) co_return core::Err{http::json_shape_refusal(record.error().to_string())};
  co_return std::move(*record);
}

}  // namespace quillbeck::sdk_api
