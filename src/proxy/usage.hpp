#pragma once
// Token usage as the providers report it: in a whole answer body (the top-level `usage` object)
// and in a streamed answer's server-sent events, for both wires:
//   - OpenAI Chat Completions and Completions: the chunk with a non-null `usage` (sent before
//     `[DONE]` when the request asked for `stream_options.include_usage`);
//   - OpenAI Responses: the `response.usage` of `response.completed` (and of the other final
//     response events), or a top-level `usage`;
//   - Anthropic Messages: input (and cache) counts in `message_start`'s `message.usage`, output
//     (and later values of the others) in `message_delta`'s `usage`; the last value seen of each
//     count wins.
// A count is known only when it is a JSON integer from 0 to 2^63-1; anything else (a missing
// count, a string, a float, a negative number) leaves it unknown, never a made-up 0.
//
// Prompt caching: the input count is always the whole prompt. Anthropic reports the cache's
// share beside `input_tokens` (`cache_creation_input_tokens`, of which
// `cache_creation.ephemeral_1h_input_tokens` with the one-hour lifetime, and
// `cache_read_input_tokens`), so the three are added; the input count is known when any of them
// is. OpenAI's `prompt_tokens` / `input_tokens` already hold the cached part
// (`prompt_tokens_details.cached_tokens` / `input_tokens_details.cached_tokens`), which is kept
// as the cache reads.
//
// StreamUsageParser is fed the stream's bytes as they pass through, cut anywhere. It stops
// reading once the usage is final, and it only reads the JSON of events that can carry usage
// (OpenAI: those whose data names "usage"), so the rest of a stream costs a substring search
// per event. An event's JSON is scanned once, without building a document, with the results a
// parsed document would give: the last value of a repeated name wins, and an event that is not
// one well-formed JSON object changes nothing. One parser per stream; not thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/pricing.hpp"
#include "http/sse.hpp"

namespace quillbeck::proxy {

struct Usage {
  std::optional<std::int64_t> input_tokens;  // the whole prompt, cached parts included
  std::optional<std::int64_t> output_tokens;
  config::CacheTokens cache{};  // the parts of input_tokens billed apart; 0 when not reported
  bool any() const { return input_tokens.has_value() || output_tokens.has_value(); }
  friend bool operator==(const Usage&, const Usage&) = default;
};

enum class Wire { kAnthropic, kOpenAi };
// "anthropic" is Anthropic; every other name speaks the OpenAI wire.
Wire wire_of(std::string_view provider) noexcept;

// The usage of a whole (non-streamed) answer body; both unknown when it is not a JSON object.
// Anthropic: `usage.input_tokens` (with the cache counts) / `usage.output_tokens`. OpenAI:
// `usage.prompt_tokens`, else `usage.input_tokens`; `usage.completion_tokens`, else
// `usage.output_tokens`.
Usage parse_usage(std::string_view provider, std::string_view body);

// The counts of one `usage` object by name, before they are put together into a Usage.
struct UsageCounts {
  std::optional<std::int64_t> input;   // `input_tokens`, or OpenAI's `prompt_tokens`
  std::optional<std::int64_t> output;  // `output_tokens`, or OpenAI's `completion_tokens`
  std::optional<std::int64_t> cache_write, cache_write_5m, cache_write_1h, cache_read;
  std::optional<std::int64_t> cached;  // OpenAI: the cached part of the prompt
};

class StreamUsageParser {
 public:
  // Events longer than this are skipped (usage events are a few hundred bytes).
  static constexpr std::size_t kLineLimit = 1024 * 1024;

  explicit StreamUsageParser(Wire wire) : wire_(wire), sse_(kLineLimit) {}

  void feed(std::string_view chunk);
  // True once nothing later in the stream can change the usage.
  bool done() const { return done_; }
  Usage usage() const;
  // The bytes the parser holds between chunks (bounded by the SSE parser's limit).
  std::size_t held_bytes() const { return sse_.held_bytes(); }

 private:
  void on_event(const http::SseEvent& ev);
  void on_openai(const http::SseEvent& ev);
  void on_anthropic(const http::SseEvent& ev);

  Wire wire_;
  http::SseParser sse_;
  UsageCounts counts_;
  bool done_ = false;
};

}  // namespace quillbeck::proxy
