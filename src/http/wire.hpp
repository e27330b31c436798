#pragma once
// Messages on the wire without Beast's layers of composed operations.
//
// Writing: the bytes of a message head (start line, fields, blank line), as Beast's serializer
// writes them but straight into one string, and the buffers that send a head and its body in a
// single write. Reading: the parser fed from one read at a time, as Beast's read functions feed
// it. Beast's serializer and composed reads cost more than the whole proxying of a small
// request (executor copies per layer, a post when the data was already buffered), so every
// message on the request path goes through here instead.
#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <stdexcept>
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

namespace detail {

// Room for the next read, sized as Beast sizes reads into a flat buffer; nothing when the buffer
// cannot grow.
inline std::optional<beast::flat_buffer::mutable_buffers_type> read_space(beast::flat_buffer& buf) {
  const std::size_t room = buf.capacity() - buf.size();
  try {
    return buf.prepare(std::min<std::size_t>(std::max<std::size_t>(512, room), 65536));
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Commits what a read brought. The end of the stream becomes the parser's verdict, as with
// Beast: end_of_stream when no byte of a message had come, otherwise whatever put_eof says (a
// message whose end is the close is then done; a cut one is partial_message).
template <bool IsRequest>
error_code after_read(beast::flat_buffer& buf, bhttp::basic_parser<IsRequest>& parser,
                      error_code ec, std::size_t n) {
  buf.commit(n);
  if (ec != asio::error::eof) return ec;
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code eof_ec;
  parser.put_eof(eof_ec);
  return eof_ec;
}

}  // namespace detail

// One read from the stream into buf; nothing is parsed. With `drained`, it is told whether the
// read took less than it had room for (so the stream held no more at that moment).
template <class Stream, bool IsRequest>
Task<error_code> read_more(Stream& stream, beast::flat_buffer& buf,
                           bhttp::basic_parser<IsRequest>& parser, bool* drained = nullptr) {
  auto space = detail::read_space(buf);
  if (!space) co_return bhttp::error::buffer_overflow;
  auto [ec, n] = co_await stream.async_read_some(*space, use_tuple);
  if (drained) *drained = n < space->size();
  co_return detail::after_read(buf, parser, ec, n);
}

// Feeds buf to the parser, reading more while it needs more, until done(parser) holds.
template <class Stream, bool IsRequest, class Done>
Task<error_code> read_until(Stream& stream, beast::flat_buffer& buf,
                            bhttp::basic_parser<IsRequest>& parser, Done done,
                            bool* drained = nullptr) {
  for (;;) {
    if (done(parser)) co_return error_code{};
    if (buf.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto space = detail::read_space(buf);
    if (!space) co_return bhttp::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(*space, use_tuple);
    if (drained) *drained = n < space->size();
    if (auto ec = detail::after_read(buf, parser, rec, n)) co_return ec;
  }
}

// The head of a message; body bytes that came with it stay in buf.
template <class Stream, bool IsRequest>
Task<error_code> read_head(Stream& stream, beast::flat_buffer& buf,
                           bhttp::basic_parser<IsRequest>& parser, bool* drained = nullptr) {
  parser.eager(false);
  return read_until(
      stream, buf, parser, [](const auto& p) { return p.is_header_done(); }, drained);
}

// The rest of a message, into the parser's body.
template <class Stream, bool IsRequest>
Task<error_code> read_rest(Stream& stream, beast::flat_buffer& buf,
                           bhttp::basic_parser<IsRequest>& parser) {
  parser.eager(true);
  return read_until(stream, buf, parser, [](const auto& p) { return p.is_done(); });
}

}  // namespace quillbeck::http
