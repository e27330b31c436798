#pragma once
// One built byte-pair encoding: split rules, merge ranks and special tokens. Counting is const
// and touches no shared mutable state, so one encoder serves any number of threads at once.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tokenizer/bpe_pretokenize.hpp"
#include "tokenizer/bpe_ranks.hpp"

namespace quillbeck::tokenizer::bpe {

class BpeEncoder {
 public:
  // Builds an encoder from a vocabulary blob (the form tokenizer_vocab_gen.mjs writes); the blob
  // must outlive the encoder. Fails with a message when the blob is malformed.
  [[nodiscard]] static core::Result<std::shared_ptr<const BpeEncoder>, std::string> from_blob(
      std::string_view name, const unsigned char* data, std::size_t size);

  // Builds one of the published encodings embedded in the program: "o200k_base" or
  // "cl100k_base".
  [[nodiscard]] static core::Result<std::shared_ptr<const BpeEncoder>, std::string> published(
      std::string_view name);

  // Number of tokens of text, with every special token allowed: the literal text of a special
  // token counts as that one token. Text that is not valid UTF-8 is counted as if every maximal
  // ill-formed byte sequence were U+FFFD.
  std::size_t count(std::string_view text) const;

  const std::string& name() const { return name_; }
  // Ordinary tokens plus special tokens.
  std::size_t vocabulary_size() const { return ranks_.size() + specials_.size(); }
  // Heap memory held by the encoder (the embedded vocabulary itself is not counted).
  std::size_t memory_bytes() const;

 private:
  BpeEncoder(std::string name, SplitRules rules, BpeRanks ranks)
      : name_(std::move(name)), rules_(rules), ranks_(std::move(ranks)) {}

  std::size_t count_valid(const unsigned char* p, std::size_t n) const;
  std::size_t count_ordinary(const unsigned char* p, std::size_t n) const;

  std::string name_;
  SplitRules rules_;
  BpeRanks ranks_;
  std::vector<std::string> specials_;
};

}  // namespace quillbeck::tokenizer::bpe
