#pragma once
// The pre-tokenizer: cuts text into the pieces that byte-pair encoding then encodes one by one,
// following the split rules of the published cl100k_base and o200k_base encodings. It gives
// exactly the pieces that leftmost-first matching of those encodings' split patterns gives, in
// one forward pass and time linear in the length of the text. Stateless; safe from any thread.
#include <cstddef>
#include <cstdint>

namespace quillbeck::tokenizer::bpe {

enum class SplitRules : std::uint8_t {
  kCl100k = 1,
  kO200k = 2,
};

// End of the piece that starts at pos in the valid UTF-8 text [text, text + n); pos < n. Every
// position starts a piece, so pieces tile the text.
std::size_t next_piece(SplitRules rules, const unsigned char* text, std::size_t pos, std::size_t n);

}  // namespace quillbeck::tokenizer::bpe
