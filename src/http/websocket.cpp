/*
 * Wraps a Beast WebSocket stream in coroutines that return errors as values, and decides whether a
 * request may become a WebSocket. A handler first calls check_websocket_upgrade and answers with
 * its refusal if there is one; otherwise it returns websocket_upgrade, which carries the callback
 * for the open connection.
 */
#include "http/websocket.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace quillbeck::http {

namespace {
// Goes through the comma-separated list and ignores case, so "keep-alive, Upgrade" contains
// "upgrade".
bool has_token(std::string_view list, std::string_view token) {
  for (auto part : bhttp::token_list(list)) {
    if (beast::iequals(part, token)) return true;
  }
  return false;
}
}  // namespace

Task<core::Result<void, error_code>> WebSocket::send_text(std::string_view data) {
  // The text or binary mode stays set on the stream between messages, so both send methods set it
  // before they write.
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
  if (ec) co_return core::Err{ec};
  co_return core::Ok{};
}

Task<core::Result<void, error_code>> WebSocket::send_binary(std::string_view data) {
  ws_.binary(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
  if (ec) co_return core::Err{ec};
  co_return core::Ok{};
}

Task<core::Result<WebSocket::Message, error_code>> WebSocket::read() {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws_.async_read(buf, use_tuple);
  if (ec) co_return core::Err{ec};
  Message m;
  // got_text describes the message just read, so it is taken before another read can change it.
  m.text = ws_.got_text();
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

Task<void> WebSocket::close(beast::websocket::close_code code) {
  beast::websocket::close_reason reason(code);
  // The outcome is dropped: the caller gets no error if the peer has already gone.
  auto [ec] = co_await ws_.async_close(reason, use_tuple);
  (void)ec;
}

core::Result<void, Response> check_websocket_upgrade(const Request& req) {
  using bhttp::field;
  using bhttp::status;
  // The checks run in a fixed order and the first that fails picks the answer, so a POST gets 405
  // whatever its headers are.
  if (req.method() != bhttp::verb::get) {
    return core::Err{Response::text(status::method_not_allowed, "Request method must be `GET`")};
  }
  if (!has_token(req.header(field::connection), "upgrade")) {
    return core::Err{
        Response::text(status::bad_request, "Connection header did not include 'upgrade'")};
  }
  // Unlike Connection, this header is compared as one value, not as a list.
  if (!beast::iequals(req.header(field::upgrade), "websocket")) {
    return core::Err{
        Response::text(status::bad_request, "`Upgrade` header did not include 'websocket'")};
  }
  if (req.header(field::sec_websocket_version) != "13") {
    return core::Err{Response::text(status::bad_request,
                                    "`Sec-WebSocket-Version` header did not include '13'")};
  }
  if (req.headers().find(field::sec_websocket_key) == req.headers().end()) {
    return core::Err{Response::text(status::bad_request, "`Sec-WebSocket-Key` header missing")};
  }
  return core::Ok{};
}

Response websocket_upgrade(UpgradeHandler on_open) {
  Response r(bhttp::status::switching_protocols);
  // The callback is only stored in the response here, not run.
  r.upgrade = std::move(on_open);
  return r;
}

}  // namespace quillbeck::http
