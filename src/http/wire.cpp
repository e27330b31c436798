/*
 * Writes HTTP/1 message heads as text by appending to a caller's string, then pairs that string
 * with a body for sending. A head is the start line, the fields in their stored order and an empty
 * line.
 */
#include "http/wire.hpp"

namespace quillbeck::http {

namespace {

void append_version(std::string& out, unsigned version) {
  out += "HTTP/";
  // The version is two decimal digits in one number: 11 becomes "1.1".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

void append_fields(std::string& out, const bhttp::fields& fields) {
  for (const auto& f : fields) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

void append_head(std::string& out, const bhttp::request_header<>& head) {
  out += head.method_string();
  out += ' ';
  out += head.target();
  out += ' ';
  append_version(out, head.version());
  out += "\r\n";
  append_fields(out, head);
}

void append_head(std::string& out, const bhttp::response_header<>& head) {
  append_version(out, head.version());
  out += ' ';
  unsigned status = head.result_int();
  // Produces exactly three digits without a temporary string: 404 gives '4', '0', '4'.
  char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                    static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10)};
  out.append(digits, 3);
  out += ' ';
  out += head.reason();
  out += "\r\n";
  append_fields(out, head);
}

std::array<asio::const_buffer, 2> message_buffers(std::string& wire, std::string_view body) {
  if (body.size() <= kCoalesceLimit) {
    // Appending may reallocate wire, so its buffer is taken only afterwards. The returned buffers
    // own nothing: wire, and a larger body, must stay alive and unchanged until the write ends.
    wire += body;
    return {asio::buffer(wire), asio::const_buffer()};
  }
  return {asio::buffer(wire), asio::buffer(body.data(), body.size())};
}

}  // namespace quillbeck::http
