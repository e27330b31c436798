/*
 * Checks the head writer and the splitting of a message into buffers. Each head is produced twice
 * from the same message, by append_head and by Beast's own serializer, and the two strings must be
 * equal, so no expected text is kept by hand. The body test takes one body well under the
 * coalescing limit and one just past it.
 */
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>

namespace quillbeck::http {
namespace {

// The head must be byte for byte what Beast's own serializer writes.
template <bool IsRequest>
std::string beast_head(const bhttp::message<IsRequest, bhttp::string_body>& msg) {
  bhttp::serializer<IsRequest, bhttp::string_body> sr(msg);
  // Split makes the serializer offer the head alone, so the first next call yields no body bytes.
  sr.split(true);
  std::string out;
  error_code ec;
  sr.next(ec, [&](error_code&, const auto& buffers) {
    out = beast::buffers_to_string(buffers);
    sr.consume(out.size());
  });
  return out;
}

TEST(Wire, HeadsMatchBeastsSerializer) {
  std::vector<bhttp::request<bhttp::string_body>> requests(3);
  requests[0].method(bhttp::verb::post);
  requests[0].target("/v1/messages?x=1");
  requests[0].set(bhttp::field::host, "api.example.com");
  requests[0].insert("x-api-key", "k");
  // insert keeps both fields where set would replace the first, so repeated names and their
  // spelling are compared too.
  requests[0].insert("X-Dup", "1");
  requests[0].insert("x-dup", "2");
  requests[0].body() = "{}";
  requests[0].prepare_payload();
  requests[1].method_string("PURGE");
  requests[1].target("/");
  requests[1].version(10);
  requests[2].method(bhttp::verb::get);
  requests[2].target("*");
  for (auto& r : requests) {
    std::string ours;
    append_head(ours, r);
    EXPECT_EQ(ours, beast_head(r));
  }

  std::vector<bhttp::response<bhttp::string_body>> responses(4);
  responses[0].result(bhttp::status::ok);
  responses[0].set(bhttp::field::content_type, "application/json");
  responses[0].body() = "{}";
  responses[0].prepare_payload();
  responses[1].result(bhttp::status::not_found);
  responses[1].version(10);
  responses[2].result(bhttp::status::ok);
  responses[2].reason("Fine");
  responses[3].result(299);
  for (auto& r : responses) {
    std::string ours;
    append_head(ours, r);
    EXPECT_EQ(ours, beast_head(r));
  }
}

TEST(Wire, SmallBodiesGoBehindTheHead) {
  std::string wire = "HEAD\r\n\r\n";
  auto small = message_buffers(wire, "body");
  EXPECT_EQ(wire, "HEAD\r\n\r\nbody");
  EXPECT_EQ(asio::buffer_size(small), wire.size());
  // One byte past the limit, 16385: the body stays out of wire2, which keeps its 8 bytes.
  std::string big(kCoalesceLimit + 1, 'b');
  std::string wire2 = "HEAD\r\n\r\n";
  auto two = message_buffers(wire2, big);
  EXPECT_EQ(wire2, "HEAD\r\n\r\n");
  EXPECT_EQ(asio::buffer_size(two), wire2.size() + big.size());
}

}  // namespace
}  // namespace quillbeck::http
