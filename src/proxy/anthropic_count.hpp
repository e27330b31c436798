#pragma once
// The Anthropic input-token estimate: a call to the provider's token-counting endpoint within a
// fixed 50 ms, falling back to a byte count (length / 4, rounded up) on any failure.
//
// The counting endpoint refuses members it does not know (every Messages request carries
// `max_tokens`), so the call sends only the members it accepts, written compactly. Building that
// body parses the request; a body over kCpuOffloadBytes is parsed on the CPU pool, never on an
// I/O thread.
//
// CountConfig is plain data plus a pooled client handle; the functions are safe to call from any
// coroutine at once.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/common.hpp"
#include "store/blocking_pool.hpp"

namespace quillbeck::proxy {

// Bodies above this size are parsed and counted on the CPU pool.
inline constexpr std::size_t kCpuOffloadBytes = 64 * 1024;

struct CountConfig {
  std::optional<http::Client> client;  // absent: no call is made (byte count)
  std::string base_url;                // usage_base, else the public API address
  std::chrono::milliseconds timeout{50};
  std::string api_key;  // ANTHROPIC_API_KEY, empty when unset

  // A client with the HTTP client's default settings.
  static http::Client default_client(boost::asio::any_io_executor executor);
};

// The members the counting endpoint accepts (`model`, `messages`, `system`, `tools`,
// `tool_choice`, `thinking`, those present) as compact JSON; none when the body does not parse
// as an object.
std::optional<std::string> count_tokens_body(std::string_view body);

// POST {base_url}/v1/messages/count_tokens; the reply's `input_tokens` when the call answered
// 2xx with a JSON object holding an integer there within the time limit, else none.
http::Task<std::optional<std::int64_t>> count_input_tokens(const CountConfig& cfg,
                                                           std::string_view body,
                                                           store::BlockingPool* cpu = nullptr);

// The count when it is above 0, else the byte count of the body. Never fails; logs nothing.
http::Task<std::int64_t> estimate_input_tokens_anthropic(const CountConfig& cfg,
                                                         std::string_view body,
                                                         store::BlockingPool* cpu = nullptr);

}  // namespace quillbeck::proxy
