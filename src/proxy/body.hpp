#pragma once
// Reading a provider request body: the two members the proxy needs (`model`, `stream`), the text
// an OpenAI request asks the model to read, and the rewrite of a streaming OpenAI body that asks
// the provider to report usage.
//
// The shape reader is one streaming pass over the body that keeps nothing but those two members
// (no document is built): a body that is not one JSON value, has trailing bytes, holds invalid
// UTF-8, nests deeper than core::kMaxJsonDepth, repeats `model` or `stream` or gives either the
// wrong type is refused. Every other member is ignored here and forwarded untouched.
//
// Pure functions; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillbeck::proxy {

// Where the usage request goes into a streaming OpenAI body: `insert` at offset `at`; nothing to
// insert when the body needs no change.
struct IncludeUsageSplice {
  std::size_t at = 0;
  std::string_view insert;  // a literal, never a view into the body
};

struct RequestPreview {
  std::string model;
  std::size_t body_len = 0;
  std::int64_t byte_guess = 0;  // body length / 4, rounded up
  bool stream = false;          // absent or null: false
  // OpenAI, when asked for: extract_openai_text(body), read in the same pass.
  std::optional<std::string> text;
  // With `text`: the splice inject_openai_include_usage makes, unless only the document path can
  // be sure of it (`stream_options` repeated).
  std::optional<IncludeUsageSplice> include_usage;
};

struct BodyError {
  enum class Kind { kInvalidJson, kMissingModel };
  Kind kind = Kind::kInvalidJson;
  std::string detail;  // the parser's message, for kInvalidJson

  // "body is not valid JSON: {detail}" or "body missing required `model` field".
  std::string to_string() const;
};

// The Anthropic and OpenAI shapes differ only in name: both read `model` (a string; null or
// absent is MissingModel, "" is accepted) and `stream` (a boolean or null).
[[nodiscard]] core::Result<RequestPreview, BodyError> extract_model_from_anthropic(
    std::string_view body);
// `with_text` also fills `text`, which then costs no second pass over the body.
[[nodiscard]] core::Result<RequestPreview, BodyError> extract_model_from_openai(
    std::string_view body, bool with_text = false);

// (length + 3) / 4 without overflow.
std::int64_t bytes_div4_ceil(std::size_t len) noexcept;

// The text of an OpenAI request that input tokens are counted on: the `instructions` string
// (Responses) followed by a line feed; then each message's string content or text parts, each
// followed by a line feed; without a `messages` array the `prompt` string, else the `input`:
// a string as it stands, or an array of Responses input items read as messages are (with a tool
// result's `output` and a tool call's `arguments`). Empty when the body does not parse.
std::string extract_openai_text(std::string_view body);

// For an object body whose `stream` is true: `stream_options` added as {} when absent, then,
// when it is an object, `include_usage: true` added unless present. nullopt when the body needs
// no change (`stream` not true, `include_usage` already given, `stream_options` not an object):
// the body is sent as received. The new text is spliced into the received bytes, which are kept
// as they were; a body the splice cannot be sure of (`stream` or `stream_options` repeated,
// where the last one counts; not one well-formed object) is read as a document instead and
// written back whole, as compact JSON with sorted keys. Fails on a body that does not parse.
// `known` is the splice the intake found (RequestPreview::include_usage), which spares a scan.
[[nodiscard]] core::Result<std::optional<std::string>, BodyError> inject_openai_include_usage(
    std::string_view body, const std::optional<IncludeUsageSplice>& known = std::nullopt);

}  // namespace quillbeck::proxy
