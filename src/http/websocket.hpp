#pragma once
// The server side of a WebSocket connection after the upgrade, and the check of an upgrade
// request with the refusals the WebSocket extractor answers.
//
// A WebSocket is used by one task at a time: at most one read and one write outstanding.
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/handler.hpp"

namespace quillbeck::http {

using WsStream = beast::websocket::stream<asio::generic::stream_protocol::socket>;

class WebSocket {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };

  explicit WebSocket(WsStream stream) : ws_(std::move(stream)) {}

  Task<core::Result<void, error_code>> send_text(std::string_view data);
  Task<core::Result<void, error_code>> send_binary(std::string_view data);
  // The next whole message. A Close from the peer ends with beast::websocket::error::closed;
  // a protocol violation fails the connection and returns its error.
  Task<core::Result<Message, error_code>> read();
  // Sends a Close frame (and waits for the peer's, as the protocol asks).
  Task<void> close(beast::websocket::close_code code = beast::websocket::close_code::normal);

  WsStream& stream() { return ws_; }

 private:
  WsStream ws_;
};

// Checks that req is a valid WebSocket upgrade: method GET (405 "Request method must be `GET`"),
// a Connection header with the token upgrade, an Upgrade header with websocket, version 13 and
// a key (400 with the matching text otherwise).
core::Result<void, Response> check_websocket_upgrade(const Request& req);

// The answer that upgrades the connection (status 101, no subprotocol) and then runs on_open
// with the WebSocket on the connection's task. Use after check_websocket_upgrade passed.
Response websocket_upgrade(UpgradeHandler on_open);

}  // namespace quillbeck::http
