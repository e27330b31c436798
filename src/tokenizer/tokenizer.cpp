/*
 * Maps a model name to an encoding name and counts text with that encoding's encoder. count_tokens
 * looks in the cache that copies of a handle share, runs the builder on a miss, stores what it
 * built and then counts.
 */
#include "tokenizer/tokenizer.hpp"

#include <mutex>

namespace quillbeck::tokenizer {
namespace {

constexpr std::string_view kO200k = "o200k_base";
constexpr std::string_view kCl100k = "cl100k_base";

// A string shorter than the prefix gives a shorter piece and so compares unequal; substr from 0
// does not throw.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

TokenizerHandle::TokenizerHandle()
    : TokenizerHandle([](std::string_view encoding) { return Encoder::published(encoding); }) {}

TokenizerHandle::TokenizerHandle(EncoderBuilder builder)
    : inner_(std::make_shared<TokenizerInner>(std::move(builder))) {}

std::string_view TokenizerHandle::encoding_for_model(std::string_view model) {
  // gpt-4o must be tested before its own prefix gpt-4, or gpt-4o-mini would get cl100k_base.
  if (starts_with(model, "gpt-4o") || starts_with(model, "o1") || starts_with(model, "o3")) {
    return kO200k;
  }
  if (starts_with(model, "gpt-4") || starts_with(model, "gpt-3.5")) return kCl100k;
  return kO200k;
}

core::Result<std::size_t, TokenizerError> TokenizerHandle::count_tokens(
    std::string_view model, std::string_view text) const {
  const std::string_view name = encoding_for_model(model);
  // Holding a reference keeps the encoder alive after the lock is released, even if another thread
  // replaces the cache entry.
  std::shared_ptr<const Encoder> encoder;
  {
    std::shared_lock lock(inner_->mutex);
    if (auto it = inner_->cache.find(name); it != inner_->cache.end()) encoder = it->second;
  }
  if (!encoder) {
    // Built with no lock held: two threads that miss together both build, and the later
    // insertion wins; each goes on with the encoder it built.
    auto built = inner_->builder(name);
    // Returning before the insertion leaves the cache unchanged, so the next call tries the build
    // again.
    if (!built) return core::Err{TokenizerError(std::move(built.error()))};
    if (!*built)
      return core::Err{TokenizerError("encoder " + std::string(name) + " was not built")};
    encoder = std::move(*built);
    std::unique_lock lock(inner_->mutex);
    inner_->cache.insert_or_assign(std::string(name), encoder);
  }
  return encoder->count(text);
}

std::size_t TokenizerHandle::cached_encoders() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->cache.size();
}

}  // namespace quillbeck::tokenizer
