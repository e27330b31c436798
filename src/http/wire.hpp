#pragma once
// The bytes of a message head (start line, fields, blank line), written the way Beast's
// serializer writes them but straight into one string, and the buffers that send a head and a
// body in a single write.
//
// Beast's serializer walks a chain of buffer views that costs more than the whole proxying of a
// small request; every whole message on the request path is written through here instead.
#include <array>
#include <string>
#include <string_view>

#include "http/common.hpp"

namespace quillbeck::http {

// Appends "METHOD target HTTP/x.y\r\n", the fields and "\r\n".
void append_head(std::string& out, const bhttp::request_header<>& head);
// Appends "HTTP/x.y status reason\r\n", the fields and "\r\n".
void append_head(std::string& out, const bhttp::response_header<>& head);

// A body this small is copied behind its head, so that even a TLS stream (which writes one
// buffer at a time) sends the message as one piece.
inline constexpr std::size_t kCoalesceLimit = 16 * 1024;

// The buffers of a head already in `wire` and its body: the body is appended to `wire` when it
// is small, otherwise it is the second buffer.
std::array<asio::const_buffer, 2> message_buffers(std::string& wire, std::string_view body);

}  // namespace quillbeck::http
