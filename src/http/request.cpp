/*
 * Reads the body into the message and hands out a view of it; only success sets body_read_, so a
 * failed read is tried again by the next call.
 */
#include "http/request.hpp"

namespace quillbeck::http {

Task<core::Result<std::string_view, BodyError>> Request::read_body() {
  if (!body_read_) {
    if (source_ == nullptr) {
      body_read_ = true;
    } else {
      auto r = co_await source_->read_body();
      if (!r) co_return core::Err{std::move(r.error())};
      body_read_ = true;
    }
  }
  co_return std::string_view(message_->body());
}

}  // namespace quillbeck::http
