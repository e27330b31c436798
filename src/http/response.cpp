/*
 * Builds the usual kinds of answer and guards the header fields given to set(). Name and value are
 * checked before the message is touched, so a refusal leaves earlier fields as they were.
 */
#include "http/response.hpp"

#include "http/fields.hpp"

namespace quillbeck::http {

Response Response::text(bhttp::status status, std::string body) {
  Response r(status);
  r.message.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.message.body() = std::move(body);
  return r;
}

Response Response::json(bhttp::status status, std::string body) {
  Response r(status);
  r.message.set(bhttp::field::content_type, "application/json");
  r.message.body() = std::move(body);
  return r;
}

bool Response::set(bhttp::field name, std::string_view value) {
  if (!valid_field_value(value)) return false;
  message.set(name, value);
  return true;
}

bool Response::set(std::string_view name, std::string_view value) {
  if (!valid_field_name(name) || !valid_field_value(value)) return false;
  message.set(name, value);
  return true;
}

Response Response::streaming(bhttp::status status, StreamProducer producer) {
  Response r(status);
  // Only the producer is stored here; nothing runs yet and the message's own body stays empty.
  r.stream = std::move(producer);
  return r;
}

}  // namespace quillbeck::http
