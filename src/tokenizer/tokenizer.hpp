#pragma once
// TokenizerHandle: counts the input tokens of an OpenAI request's text with the byte-pair
// encoding its model uses (o200k_base or cl100k_base).
//
// Copies of a handle share one cache of built encoders. Thread-safety: count_tokens may be called
// from any number of threads at once; the cache's lock is held only for a map lookup or insertion,
// never while an encoder is built or a text is counted. Counting is synchronous CPU work (about a
// millisecond per 100 KB) and never waits on I/O.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tokenizer/bpe_encoder.hpp"

namespace quillbeck::tokenizer {

// The error of count_tokens: the encoder the model needs could not be built. Displays as the
// builder's message.
class TokenizerError {
 public:
  explicit TokenizerError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const std::string& to_string() const { return message_; }
  friend bool operator==(const TokenizerError&, const TokenizerError&) = default;

 private:
  std::string message_;
};

class TokenizerHandle {
 public:
  using Encoder = bpe::BpeEncoder;
  // Builds the encoder of one encoding name, or says why it cannot.
  using EncoderBuilder = std::function<core::Result<std::shared_ptr<const Encoder>, std::string>(
      std::string_view encoding)>;

  // A handle with an empty cache that builds the published encodings embedded in the program.
  TokenizerHandle();
  // A handle with an empty cache and another way of building encoders.
  explicit TokenizerHandle(EncoderBuilder builder);

  // Copying a handle gives a second handle onto the same cache.
  TokenizerHandle(const TokenizerHandle&) = default;
  TokenizerHandle& operator=(const TokenizerHandle&) = default;

  // Number of tokens of text under the encoding model uses, with every special token allowed
  // (the literal text of a special token counts as one token). Counts exactly the text given,
  // adding no per-message tokens. Text that is not valid UTF-8 is counted with each ill-formed
  // sequence taken as U+FFFD. Fails only when the encoder cannot be built.
  [[nodiscard]] core::Result<std::size_t, TokenizerError> count_tokens(std::string_view model,
                                                                       std::string_view text) const;

  // "o200k_base" for models starting with "gpt-4o", "o1" or "o3"; else "cl100k_base" for those
  // starting with "gpt-4" or "gpt-3.5"; else "o200k_base". Byte-wise and case-sensitive.
  static std::string_view encoding_for_model(std::string_view model);

  // Number of encoders in the shared cache.
  std::size_t cached_encoders() const;

 private:
  struct TokenizerInner {
    explicit TokenizerInner(EncoderBuilder b) : builder(std::move(b)) {}
    const EncoderBuilder builder;
    mutable std::shared_mutex mutex;  // guards cache
    std::map<std::string, std::shared_ptr<const Encoder>, std::less<>> cache;
  };

  std::shared_ptr<TokenizerInner> inner_;
};

}  // namespace quillbeck::tokenizer
