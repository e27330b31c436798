#pragma once
// The published vocabularies, embedded in the program by the build (see tokenizer.cmake).
#include <cstddef>
#include <string_view>

namespace quillbeck::tokenizer::bpe {

struct EmbeddedBlob {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The vocabulary blob of "o200k_base" or "cl100k_base"; an empty blob for any other name.
EmbeddedBlob embedded_vocabulary(std::string_view name);

}  // namespace quillbeck::tokenizer::bpe
