#include "http/response.hpp"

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

Response Response::streaming(bhttp::status status, StreamProducer producer) {
  Response r(status);
  r.stream = std::move(producer);
  return r;
}

}  // namespace quillbeck::http
