#include "tokenizer/bpe_ranks.hpp"

#include <algorithm>
#include <cstring>

namespace quillbeck::tokenizer::bpe {
namespace {

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t kSeed0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kSeed1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kSeed2 = 0x8ebc6af09c88c6e3ull;

// A fast hash for short byte strings (tokens are at most a few hundred bytes).
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t a, b;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::uint64_t h = kSeed0;
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) h = mix(load64(p + i) ^ kSeed1, load64(p + i + 8) ^ h);
    a = load64(p + n - 16) ^ h;
    b = load64(p + n - 8);
  }
  return mix(a ^ kSeed1 ^ n, b ^ kSeed2);
}

// A min-heap of 64-bit keys with four children per node: half the depth of a binary heap, and
// the children of a node share a cache line.
class QuadHeap {
 public:
  explicit QuadHeap(std::size_t reserve) { v_.reserve(reserve); }
  bool empty() const { return v_.empty(); }
  void push_unordered(std::uint64_t k) { v_.push_back(k); }
  void heapify() {
    if (v_.size() < 2) return;
    for (std::size_t i = (v_.size() - 2) / 4 + 1; i-- > 0;) sift_down(i);
  }
  void push(std::uint64_t k) {
    std::size_t i = v_.size();
    v_.push_back(k);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (v_[parent] <= k) break;
      v_[i] = v_[parent];
      i = parent;
    }
    v_[i] = k;
  }
  std::uint64_t pop() {
    const std::uint64_t top = v_[0];
    v_[0] = v_.back();
    v_.pop_back();
    if (!v_.empty()) sift_down(0);
    return top;
  }

 private:
  void sift_down(std::size_t i) {
    const std::size_t n = v_.size();
    const std::uint64_t k = v_[i];
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      const std::size_t last = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < last; ++c) {
        if (v_[c] < v_[best]) best = c;
      }
      if (v_[best] >= k) break;
      v_[i] = v_[best];
      i = best;
    }
    v_[i] = k;
  }
  std::vector<std::uint64_t> v_;
};

}  // namespace

core::Result<BpeRanks, std::string> BpeRanks::build(const unsigned char* lengths,
                                                    const unsigned char* bytes,
                                                    std::uint32_t tokens, std::size_t total_bytes) {
  if (tokens == 0 || tokens >= kNoRank) return core::Err{std::string("no tokens")};
  BpeRanks r;
  r.bytes_ = bytes;
  r.offsets_.resize(std::size_t{tokens} + 1);
  std::size_t off = 0;
  for (std::uint32_t i = 0; i < tokens; ++i) {
    r.offsets_[i] = static_cast<std::uint32_t>(off);
    if (lengths[i] == 0) return core::Err{"token " + std::to_string(i) + " is empty"};
    off += lengths[i];
    r.max_len_ = std::max<std::size_t>(r.max_len_, lengths[i]);
    if (off > total_bytes) return core::Err{std::string("token bytes are truncated")};
  }
  if (off != total_bytes) return core::Err{std::string("token lengths do not add up")};
  r.offsets_[tokens] = static_cast<std::uint32_t>(off);

  std::size_t cap = 1;
  while (cap < std::size_t{tokens} * 2) cap <<= 1;
  r.slots_.assign(cap, Slot{0, kNoRank});
  r.mask_ = cap - 1;
  r.pairs_.assign(65536, kNoRank);
  for (std::uint32_t i = 0; i < tokens; ++i) {
    const unsigned char* p = bytes + r.offsets_[i];
    const std::size_t n = lengths[i];
    if (r.rank(p, n) != kNoRank) return core::Err{"token " + std::to_string(i) + " is repeated"};
    const std::uint64_t h = hash_bytes(p, n);
    std::uint64_t s = h & r.mask_;
    while (r.slots_[s].rank != kNoRank) s = (s + 1) & r.mask_;
    r.slots_[s] = Slot{static_cast<std::uint32_t>(h >> 32), i};
    if (n == 2) r.pairs_[(p[0] << 8) | p[1]] = i;
  }
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned char c = static_cast<unsigned char>(b);
    if (r.rank(&c, 1) == kNoRank) return core::Err{"byte " + std::to_string(b) + " has no token"};
  }
  return r;
}

std::uint32_t BpeRanks::rank(const unsigned char* p, std::size_t n) const {
  if (n > max_len_) return kNoRank;
  const std::uint64_t h = hash_bytes(p, n);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
    const Slot slot = slots_[s];
    if (slot.rank == kNoRank) return kNoRank;
    if (slot.tag == tag) {
      const std::uint32_t b = offsets_[slot.rank];
      if (offsets_[slot.rank + 1] - b == n && std::memcmp(bytes_ + b, p, n) == 0) return slot.rank;
    }
  }
}

std::size_t BpeRanks::count_piece(const unsigned char* p, std::size_t n) const {
  if (n <= 1) return n;
  if (n == 2) return pair_rank(p) != kNoRank ? 1 : 2;
  if (rank(p, n) != kNoRank) return 1;
  return n <= 64 ? merge_short(p, n) : merge_long(p, n);
}

// The plain merge: a scan for the lowest rank per merge, which is fastest for the short pieces
// that make up nearly all text.
std::size_t BpeRanks::merge_short(const unsigned char* p, std::size_t n) const {
  std::uint32_t start[65];
  std::uint32_t rk[65];  // rk[i]: rank of parts i and i + 1 merged
  std::size_t m = n;
  for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) rk[i] = pair_rank(p + i);
  rk[n - 1] = rk[n] = kNoRank;
  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (rk[i] < best) {
        best = rk[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    // Part at + 1 joins part at.
    for (std::size_t i = at + 1; i < m; ++i) {
      start[i] = start[i + 1];
      rk[i] = rk[i + 1];
    }
    --m;
    rk[at] = at + 1 < m ? rank(p + start[at], start[at + 2] - start[at]) : kNoRank;
    if (at > 0) rk[at - 1] = rank(p + start[at - 1], start[at + 1] - start[at - 1]);
  }
  return m;
}

// The same merge for long pieces (a megabyte of one repeated character is one piece), with a
// priority queue so that it takes O(n log n) instead of O(n^2). Parts are named by the offset of
// their first byte; queue entries are (rank, offset), so ties go to the leftmost pair, and an
// entry is stale once its part is gone or its rank changed (a part's rank names the exact bytes
// of it and its right neighbour, so an unchanged rank means an unchanged pair). It needs about
// 12 bytes per byte of the piece plus the queue.
std::size_t BpeRanks::merge_long(const unsigned char* p, std::size_t n) const {
  struct Part {
    std::uint32_t next;  // offset of the right neighbour (n for none)
    std::uint32_t prev;  // offset of the left neighbour (wraps for the first part)
    std::uint32_t rank;  // rank of the part joined with its right neighbour, kNoRank, or kGone
  };
  constexpr std::uint32_t kGone = kNoRank - 1;  // never a real rank: ranks stop below it
  const auto len = static_cast<std::uint32_t>(n);
  std::vector<Part> parts(n);

  QuadHeap heap(n);
  for (std::uint32_t i = 0; i < len; ++i) {
    parts[i] = Part{i + 1, i - 1, i + 1 < len ? pair_rank(p + i) : kNoRank};
    if (parts[i].rank != kNoRank) heap.push_unordered((std::uint64_t{parts[i].rank} << 32) | i);
  }
  heap.heapify();
  std::size_t count = n;
  while (!heap.empty()) {
    const std::uint64_t top = heap.pop();
    const auto i = static_cast<std::uint32_t>(top);
    const auto r = static_cast<std::uint32_t>(top >> 32);
    Part& part = parts[i];
    if (part.rank != r) continue;
    // The right neighbour joins part i.
    Part& gone = parts[part.next];
    gone.rank = kGone;
    part.next = gone.next;
    --count;
    if (part.next < len) {
      parts[part.next].prev = i;
      part.rank = rank(p + i, parts[part.next].next - i);
      if (part.rank != kNoRank) heap.push((std::uint64_t{part.rank} << 32) | i);
    } else {
      part.rank = kNoRank;
    }
    if (i > 0) {
      const std::uint32_t h = part.prev;
      parts[h].rank = rank(p + h, part.next - h);
      if (parts[h].rank != kNoRank) heap.push((std::uint64_t{parts[h].rank} << 32) | h);
    }
  }
  return count;
}

std::size_t BpeRanks::memory_bytes() const {
  return offsets_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(Slot) +
         pairs_.capacity() * sizeof(std::uint32_t);
}

}  // namespace quillbeck::tokenizer::bpe
