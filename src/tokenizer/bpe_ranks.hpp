#pragma once
// The merge ranks of one byte-pair encoding and the merge itself. Immutable once built; safe to
// use from any number of threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::tokenizer::bpe {

class BpeRanks {
 public:
  static constexpr std::uint32_t kNoRank = 0xffffffffu;

  // The vocabulary: token r (its rank) has lengths[r] bytes, stored one after another in bytes.
  // Both arrays must outlive the result (they are the embedded vocabulary).
  [[nodiscard]] static core::Result<BpeRanks, std::string> build(const unsigned char* lengths,
                                                                 const unsigned char* bytes,
                                                                 std::uint32_t tokens,
                                                                 std::size_t total_bytes);

  // Rank of the token whose bytes are exactly [p, p + n), or kNoRank.
  std::uint32_t rank(const unsigned char* p, std::size_t n) const;

  // Number of tokens of one piece: 1 when the piece is a token itself, else the parts left after
  // repeatedly merging the adjacent pair whose concatenation has the lowest rank (the leftmost
  // such pair on a tie) until no adjacent pair forms a token.
  std::size_t count_piece(const unsigned char* p, std::size_t n) const;

  // The two merges behind count_piece, public so that tests can hold them against each other:
  // the plain one scans for the lowest rank at every step and takes pieces of at most
  // kShortPiece bytes; the long one takes any piece in O(n log n). Both return the parts left.
  static constexpr std::size_t kShortPiece = 64;
  std::size_t merge_short(const unsigned char* p, std::size_t n) const;
  std::size_t merge_long(const unsigned char* p, std::size_t n) const;
  // What merge_long does after its sweeps, on the whole piece: rank buckets walked in order.
  std::size_t merge_buckets(const unsigned char* p, std::size_t n) const;

  std::uint32_t size() const { return static_cast<std::uint32_t>(offsets_.size() - 1); }
  // Heap memory held by the tables.
  std::size_t memory_bytes() const;

 private:
  struct Slot {
    std::uint32_t tag;   // upper half of the hash
    std::uint32_t rank;  // kNoRank when the slot is free
  };

  // A part of a piece during merge_long: where it starts, its token and the rank of it joined
  // with its right neighbour (kNoRank for none).
  struct Unit {
    std::uint32_t start;
    std::uint32_t token;
    std::uint32_t rank;
  };

  std::uint32_t pair_rank(const unsigned char* p) const { return pairs_[(p[0] << 8) | p[1]]; }
  std::size_t merge_buckets(const unsigned char* p, std::size_t n, const Unit* units,
                            std::size_t count) const;

  const unsigned char* bytes_ = nullptr;
  std::vector<std::uint32_t> offsets_;  // token r is bytes_[offsets_[r], offsets_[r + 1])
  std::vector<Slot> slots_;             // open addressing, linear probing
  std::uint64_t mask_ = 0;
  std::size_t max_len_ = 0;
  std::vector<std::uint32_t> pairs_;             // rank of every two-byte token, by its two bytes
  std::array<std::uint32_t, 256> byte_ranks_{};  // rank of every one-byte token
};

}  // namespace quillbeck::tokenizer::bpe
