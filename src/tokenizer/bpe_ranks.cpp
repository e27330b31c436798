#include "tokenizer/bpe_ranks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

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

// Scratch storage for one long merge. Large buffers ask for transparent huge pages: faulting in
// tens of megabytes 4 KiB at a time costs more than the merge itself.
template <class T>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t n) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::size_t bytes = n * sizeof(T);
    if (bytes >= kHuge) {
      bytes = (bytes + kHuge - 1) / kHuge * kHuge;
      data_ = static_cast<T*>(std::aligned_alloc(kHuge, bytes));
      if (data_ != nullptr) ::madvise(data_, bytes, MADV_HUGEPAGE);
    } else {
      data_ = static_cast<T*>(std::malloc(std::max<std::size_t>(bytes, 1)));
    }
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ~ScratchArray() { std::free(data_); }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  T* data_ = nullptr;
};

// The order in which merge_long takes candidate pairs: the lowest rank first, the leftmost on a
// tie, exactly as one priority queue of (rank, offset) keys would give them, without a heap
// operation per candidate (on a megabyte-long piece those cache misses were most of the time).
//
// Candidates wait in one bucket per rank. The lowest bucket is taken whole, sorted by offset (it
// nearly always already is) and walked left to right. A merge can form a pair that ranks at or
// below the rank being walked; such a candidate goes to a small heap that is consulted before
// the walk's next entry (it lies left of the walk, having been formed there). Every bucketed rank
// is above the walked one, so the next candidate is the smaller of the heap's top and the walk's
// next entry, and a candidate ranking above the walk may be handed in any time before the walk
// ends.
class MergeQueue {
 public:
  MergeQueue() { slots_.assign(64, 0); }

  // Whether a candidate of `rank` must be pushed at once rather than before the walk ends.
  bool needed_now(std::uint32_t rank) const { return walking_ && rank <= current_; }

  void push(std::uint32_t rank, std::uint32_t offset) {
    if (needed_now(rank)) {
      urgent_.push_back(key(rank, offset));
      std::push_heap(urgent_.begin(), urgent_.end(), std::greater<>());
      return;
    }
    buckets_[bucket_of(rank)].push_back(offset);
  }

  // The walk's next candidate, or false when the walk is over.
  bool pop(std::uint32_t& rank, std::uint32_t& offset) {
    const bool walk_left = cursor_ < walk_.size();
    if (!urgent_.empty() && (!walk_left || urgent_.front() < key(current_, walk_[cursor_]))) {
      std::pop_heap(urgent_.begin(), urgent_.end(), std::greater<>());
      rank = static_cast<std::uint32_t>(urgent_.back() >> 32);
      offset = static_cast<std::uint32_t>(urgent_.back());
      urgent_.pop_back();
      return true;
    }
    if (!walk_left) return false;
    rank = current_;
    offset = walk_[cursor_++];
    return true;
  }

  // Starts walking the lowest bucket; false when none is left.
  bool next_walk() {
    if (waiting_.empty()) return false;
    std::pop_heap(waiting_.begin(), waiting_.end(), std::greater<>());
    const std::uint64_t next = waiting_.back();
    waiting_.pop_back();
    current_ = static_cast<std::uint32_t>(next >> 32);
    walking_ = true;
    // The walked rank never gets a bucket again (later buckets rank above it), so the bucket's
    // storage goes to the walk and the walk's old storage is kept for a new bucket.
    std::vector<std::uint32_t>& bucket = buckets_[static_cast<std::uint32_t>(next)];
    walk_.clear();
    walk_.swap(bucket);
    spare_.push_back(std::move(bucket));
    bucket = {};
    cursor_ = 0;
    if (!std::is_sorted(walk_.begin(), walk_.end())) std::sort(walk_.begin(), walk_.end());
    return true;
  }

 private:
  static std::uint64_t key(std::uint32_t rank, std::uint32_t offset) {
    return (std::uint64_t{rank} << 32) | offset;
  }

  // The bucket of `rank`, created (and queued) on first use.
  std::uint32_t bucket_of(std::uint32_t rank) {
    if (rank == last_rank_) return last_bucket_;
    std::size_t mask = slots_.size() - 1;
    std::size_t s = (rank * 0x9e3779b1u) & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask) {
      if (static_cast<std::uint32_t>(slots_[s] >> 32) == rank + 1) {
        last_rank_ = rank;
        return last_bucket_ = static_cast<std::uint32_t>(slots_[s]);
      }
    }
    const auto bucket = static_cast<std::uint32_t>(buckets_.size());
    if (spare_.empty()) {
      buckets_.emplace_back();
    } else {
      buckets_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    slots_[s] = (std::uint64_t{rank + 1} << 32) | bucket;
    if (2 * buckets_.size() > slots_.size()) grow();
    waiting_.push_back(key(rank, bucket));
    std::push_heap(waiting_.begin(), waiting_.end(), std::greater<>());
    last_rank_ = rank;
    return last_bucket_ = bucket;
  }

  void grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t e : old) {
      if (e == 0) continue;
      std::size_t s = ((static_cast<std::uint32_t>(e >> 32) - 1) * 0x9e3779b1u) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = e;
    }
  }

  bool walking_ = false;
  std::uint32_t current_ = 0;           // the rank being walked
  std::vector<std::uint32_t> walk_;     // its candidates' offsets, ascending
  std::size_t cursor_ = 0;              // next entry of walk_
  std::vector<std::uint64_t> urgent_;   // min-heap of keys ranking at or below current_
  std::vector<std::uint64_t> waiting_;  // min-heap of (rank, bucket) of every unwalked bucket
  std::vector<std::vector<std::uint32_t>> buckets_;  // offsets, by bucket
  std::vector<std::vector<std::uint32_t>> spare_;    // emptied storage for new buckets
  std::vector<std::uint64_t> slots_;  // rank + 1 and bucket, open addressing; 0 is free
  std::uint32_t last_rank_ = BpeRanks::kNoRank;
  std::uint32_t last_bucket_ = 0;
};

// Rank of two adjacent parts joined, by a direct-mapped memo over their two token ranks (every
// part is a token, so the two ranks name the joined bytes exactly); a miss looks the bytes up.
// Long pieces repeat a few pairs over and over, and this spares hashing their bytes each time.
class JoinMemo {
 public:
  explicit JoinMemo(std::size_t n) {
    while (bits_ < 12 && (std::size_t{1} << (bits_ + 2)) < n) ++bits_;
    table_.assign(std::size_t{1} << bits_, Entry{~std::uint64_t{0}, 0});
  }
  template <class Miss>
  std::uint32_t get(std::uint32_t left, std::uint32_t right, Miss miss) {
    const std::uint64_t k = (std::uint64_t{left} << 32) | right;
    Entry& e = table_[(k * 0x9e3779b97f4a7c15ull) >> (64 - bits_)];
    if (e.key != k) e = Entry{k, miss()};
    return e.rank;
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t rank;
  };
  int bits_ = 6;
  std::vector<Entry> table_;
};

// One sweep of merge_long: the plain merge's steps, exactly, from a state in which no pair ranks
// below `r` until none ranks at or below it. The parts already passed form a stack, none of whose
// pairs ranks at or below r; the parts not yet reached rank at or above r. So the lowest pair, the
// leftmost on a tie, is always one of the two around the top of the stack: the top with the part
// below it (merged first on a tie, being left), or with the next input part; when neither ranks
// at or below r, the next input part is pushed. The output may be the input's own storage (the
// stack never grows past the input read).
//
// Runs of one repeated unit make a periodic input, and the sweep skips through them: it watches
// one block of kBlock input parts (a multiple of every short period), noting the lowest the stack
// fell. The block read nothing but its input, the part after it and the stack from two below that
// lowest point up (the context), and it depends on parts only through their tokens and ranks.
// When the stack's top after the block equals the context it started from, and the next blocks'
// input equals this block's, each of them does exactly what this one did: it rewrites the context
// into the same parts, shifted by the block's bytes. Those blocks are written out without being
// merged step by step.
template <class Input, class Part, class Join>
class Sweep {
 public:
  Sweep(const Input& in, std::size_t count, Part* out, std::uint32_t r, const Join& join)
      : in_(in), count_(count), out_(out), r_(r), join_(join) {}

  // Returns the parts left.
  std::size_t run() {
    std::size_t k = 1, i = 1;  // stack height, next input part
    out_[0] = in_.at(0);
    for (;;) {
      if (i == watch_at_) {
        watch(k, i);
      } else if (i == watch_end_) {
        skip(k, i);
      }
      const std::uint32_t below = k >= 2 ? out_[k - 2].rank : BpeRanks::kNoRank;
      const std::uint32_t ahead = out_[k - 1].rank;
      if (below <= r_ && below <= ahead) {
        out_[k - 2].token = below;
        --k;
        low_ = std::min(low_, k);
      } else if (ahead <= r_) {
        out_[k - 1].token = ahead;
        ++i;
      } else {
        if (i == count_) break;
        out_[k++] = in_.at(i++);
        continue;
      }
      Part& top = out_[k - 1];
      top.rank = i < count_ ? join_(top, in_.at(i), in_.start(i + 1)) : BpeRanks::kNoRank;
      if (k >= 2) out_[k - 2].rank = join_(out_[k - 2], top, in_.start(i));
    }
    return k;
  }

 private:
  static constexpr std::size_t kBlock = 840;  // 1..8, 10, 12, 14, 15, 20, 21, 24 ... divide it
  static constexpr std::size_t kContext = 16;
  static constexpr std::size_t kNever = ~std::size_t{0};

  static bool same(const Part& a, const Part& b) { return a.token == b.token && a.rank == b.rank; }

  // Starts watching the block of input parts [i, i + kBlock].
  void watch(std::size_t k, std::size_t i) {
    watch_at_ = kNever;
    if (i + kBlock >= count_) return;
    block_.clear();
    for (std::size_t j = i; j <= i + kBlock; ++j) block_.push_back(in_.at(j));
    held_ = std::min(k, kContext);
    std::copy(out_ + k - held_, out_ + k, context_);
    start_k_ = low_ = k;
    start_i_ = i;
    watch_end_ = i + kBlock;
  }

  // The watched block ended with the stack at height k; skips the blocks that repeat it.
  void skip(std::size_t& k, std::size_t& i) {
    watch_end_ = kNever;
    const std::size_t blocks = repeats(k, i);
    if (blocks == 0) {
      gap_ *= 2;
      watch_at_ = i + gap_;
      return;
    }
    const std::size_t context = start_k_ - low_ + 2, grown = k - start_k_;
    // The watched block's first part may be overwritten by now; its copy is not.
    const std::uint32_t bytes = in_.start(i) - block_[0].start;
    std::vector<Part> done(out_ + start_k_ - context, out_ + k);
    for (std::size_t b = 1; b <= blocks; ++b) {
      Part* to = out_ + start_k_ - context + b * grown;
      const auto shift = static_cast<std::uint32_t>(b) * bytes;
      for (const Part& part : done) {
        *to = part;
        to->start += shift;
        ++to;
      }
    }
    k += blocks * grown;
    i += blocks * kBlock;
    gap_ = kBlock;
    watch_at_ = i;
  }

  // How many blocks after the watched one, which ended at height k and input part i, repeat it.
  std::size_t repeats(std::size_t k, std::size_t i) const {
    if (low_ < 2 || k < start_k_) return 0;
    const std::size_t context = start_k_ - low_ + 2;
    if (context > held_) return 0;
    for (std::size_t j = 0; j < context; ++j) {
      if (!same(out_[k - context + j], context_[held_ - context + j])) return 0;
    }
    // Block b repeats the watched one when its parts and the part after it are the same.
    const std::size_t matched = in_.repeat_end(i, block_.data(), kBlock) - start_i_;
    return matched > kBlock ? (matched - 1) / kBlock - 1 : 0;
  }

  const Input& in_;
  const std::size_t count_;
  Part* const out_;
  const std::uint32_t r_;
  const Join& join_;
  std::size_t gap_ = kBlock;
  std::size_t watch_at_ = kBlock;  // input part at which to watch a block
  std::size_t watch_end_ = kNever;
  std::size_t start_k_ = 0, start_i_ = 0;  // where the watched block started
  std::size_t low_ = kNever;               // the lowest height since
  std::vector<Part> block_;                // its input and the part after it
  Part context_[kContext];                 // the top of the stack when it started
  std::size_t held_ = 0;                   // parts of context_ held
};

template <class Input, class Part, class Join>
std::size_t sweep(const Input& in, std::size_t count, Part* out, std::uint32_t r,
                  const Join& join) {
  return Sweep<Input, Part, Join>(in, count, out, r, join).run();
}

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
    r.byte_ranks_[b] = r.rank(&c, 1);
    if (r.byte_ranks_[b] == kNoRank) {
      return core::Err{"byte " + std::to_string(b) + " has no token"};
    }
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
  return n <= kShortPiece ? merge_short(p, n) : merge_long(p, n);
}

// The plain merge: a scan for the lowest rank per merge, which is fastest for the short pieces
// that make up nearly all text.
std::size_t BpeRanks::merge_short(const unsigned char* p, std::size_t n) const {
  std::uint32_t start[kShortPiece + 1];
  std::uint32_t rk[kShortPiece + 1];  // rk[i]: rank of parts i and i + 1 merged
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

// The same merge for long pieces (a megabyte of one repeated character is one piece), in linear
// time while few ranks do most of the merging, as on runs of one repeated unit: a sweep takes
// every merge up to the lowest rank left, in one pass over the parts. Once the lowest rank would
// merge too few of the parts to pay for a pass over them all, the rest goes to merge_buckets.
// Each sweep shrinks the parts by a sixteenth at least, so the sweeps together stay linear.
std::size_t BpeRanks::merge_long(const unsigned char* p, std::size_t n) const {
  constexpr std::size_t kSweepShare = 16;
  const auto len = static_cast<std::uint32_t>(n);
  // The lowest pair rank and how many pairs have it, a chunk of pairs at a time: a chunk whose
  // bytes (and the byte after it) repeat those of the chunk before has that chunk's pairs, so it
  // adds that chunk's count. Runs with a period dividing the chunk are read once per chunk.
  constexpr std::size_t kChunk = 48;  // 1, 2, 3, 4, 6, 8, 12, 16, 24 divide it
  std::uint32_t r = kNoRank;
  std::size_t at_r = 0;       // pairs of rank r
  std::size_t chunk_at = 0;   // pairs of rank r in the last chunk read
  for (std::size_t i = 0; i + 1 < n;) {
    const std::size_t end = std::min(i + kChunk, n - 1);
    if (i >= kChunk && end == i + kChunk && std::memcmp(p + i, p + i - kChunk, kChunk + 1) == 0) {
      at_r += chunk_at;
      i = end;
      continue;
    }
    std::size_t c = 0;
    for (; i < end; ++i) {
      const std::uint32_t pr = pair_rank(p + i);
      if (pr < r) {
        r = pr;
        at_r = c = 0;
      }
      c += pr == r;
    }
    at_r += c;
    chunk_at = c;
  }
  if (r == kNoRank) return n;
  if (at_r * kSweepShare < n) return merge_buckets(p, n, nullptr, 0);

  struct Bytes {
    const unsigned char* p;
    std::uint32_t n;
    const BpeRanks* ranks;
    Unit at(std::size_t i) const {
      return Unit{static_cast<std::uint32_t>(i), ranks->byte_ranks_[p[i]],
                  i + 1 < n ? ranks->pair_rank(p + i) : kNoRank};
    }
    std::uint32_t start(std::size_t i) const { return static_cast<std::uint32_t>(i); }
    // The first part from `from` on that differs from the one `period` parts before it (the
    // first of which are `block`), or one that may: a part is its byte and the next one.
    std::size_t repeat_end(std::size_t from, const Unit*, std::size_t period) const {
      std::size_t j = from;
      for (std::uint64_t a, b; j + 8 <= n; j += 8) {
        std::memcpy(&a, p + j, 8);
        std::memcpy(&b, p + j - period, 8);
        if (a != b) break;
      }
      while (j < n && p[j] == p[j - period]) ++j;
      return j > from ? j - 1 : from;
    }
  };
  struct Units {
    const Unit* u;
    std::size_t count;
    std::uint32_t n;
    Unit at(std::size_t i) const { return u[i]; }
    std::uint32_t start(std::size_t i) const { return i < count ? u[i].start : n; }
    // As above; the parts before `from` may be overwritten, so `block` holds the first period.
    std::size_t repeat_end(std::size_t from, const Unit* block, std::size_t period) const {
      std::size_t j = from;
      const std::size_t first = std::min(count, from + period);
      for (; j < first; ++j) {
        if (!same(u[j], block[j - from])) return j;
      }
      // Past the first period the one to compare with is still unread input, never overwritten.
      for (; j < count && same(u[j], u[j - period]); ++j) {
      }
      return j;
    }
    static bool same(const Unit& a, const Unit& b) {
      return ((a.token ^ b.token) | (a.rank ^ b.rank)) == 0;
    }
  };
  JoinMemo memo(n);
  auto join = [&](const Unit& a, const Unit& b, std::uint32_t end) {
    return memo.get(a.token, b.token, [&] { return rank(p + a.start, end - a.start); });
  };
  ScratchArray<Unit> units(n);
  Unit* u = &units[0];
  std::size_t count = sweep(Bytes{p, len, this}, n, u, r, join);
  for (;;) {
    r = kNoRank;
    at_r = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (u[i].rank < r) {
        r = u[i].rank;
        at_r = 0;
      }
      at_r += u[i].rank == r;
    }
    if (r == kNoRank) return count;
    if (at_r * kSweepShare < count) return merge_buckets(p, n, u, count);
    count = sweep(Units{u, count, len}, count, u, r, join);
  }
}

// The merge in O(n log n) for any piece: the parts form a linked list and MergeQueue hands out the
// candidate pairs in the plain merge's order. Parts are named by the offset of their first byte;
// a candidate is stale once its part is gone or its rank changed (a part's rank names the exact
// bytes of it and its right neighbour, and those only grow, so an unchanged rank means an
// unchanged pair). A part whose new rank is above the walked one is queued once, when the walk
// ends, whatever its neighbours do meanwhile. It starts from the piece's bytes, or from the
// `count` parts `units` that merge_long's sweeps left (null for none). It needs about 16 bytes
// per byte of the piece plus the queue.
std::size_t BpeRanks::merge_buckets(const unsigned char* p, std::size_t n) const {
  return merge_buckets(p, n, nullptr, 0);
}

std::size_t BpeRanks::merge_buckets(const unsigned char* p, std::size_t n, const Unit* units,
                                    std::size_t count) const {
  struct Part {
    std::uint32_t next;   // offset of the right neighbour (n for none)
    std::uint32_t prev;   // offset of the left neighbour (wraps for the first part)
    std::uint32_t rank;   // rank of the part joined with its right neighbour, kNoRank, or kGone
    std::uint32_t token;  // rank of the part itself, plus kQueueLater
  };
  constexpr std::uint32_t kGone = kNoRank - 1;     // never a real rank: ranks stop below it
  constexpr std::uint32_t kQueueLater = 1u << 31;  // in `later`; token ranks stay below it
  const auto len = static_cast<std::uint32_t>(n);
  ScratchArray<Part> parts(n);

  JoinMemo memo(n);
  auto join = [&](std::uint32_t left, std::uint32_t right_end, const Part& l, const Part& r) {
    return memo.get(l.token & ~kQueueLater, r.token & ~kQueueLater,
                    [&] { return rank(p + left, right_end - left); });
  };

  MergeQueue queue;
  std::vector<std::uint32_t> later;  // parts to queue when the walk ends
  auto requeue = [&](std::uint32_t at, Part& part) {
    if (part.rank == kNoRank) return;
    if (queue.needed_now(part.rank)) {
      queue.push(part.rank, at);
    } else if ((part.token & kQueueLater) == 0) {
      part.token |= kQueueLater;
      later.push_back(at);
    }
  };

  if (units == nullptr) {
    for (std::uint32_t i = 0; i < len; ++i) {
      parts[i] = Part{i + 1, i - 1, i + 1 < len ? pair_rank(p + i) : kNoRank, byte_ranks_[p[i]]};
      if (parts[i].rank != kNoRank) queue.push(parts[i].rank, i);
    }
  } else {
    for (std::size_t j = 0; j < count; ++j) {
      const Unit& u = units[j];
      parts[u.start] = Part{j + 1 < count ? units[j + 1].start : len,
                            j > 0 ? units[j - 1].start : kNoRank, u.rank, u.token};
      if (u.rank != kNoRank) queue.push(u.rank, u.start);
    }
  }
  if (units == nullptr) count = n;
  std::uint32_t r = 0, i = 0;
  do {
    while (queue.pop(r, i)) {
      Part& part = parts[i];
      if (part.rank != r) continue;
      // The right neighbour joins part i.
      Part& gone = parts[part.next];
      gone.rank = kGone;
      part.next = gone.next;
      part.token = r | (part.token & kQueueLater);
      --count;
      if (part.next < len) {
        Part& right = parts[part.next];
        right.prev = i;
        part.rank = join(i, right.next, part, right);
        requeue(i, part);
      } else {
        part.rank = kNoRank;
      }
      if (i > 0) {
        const std::uint32_t h = part.prev;
        Part& left = parts[h];
        left.rank = join(h, part.next, left, part);
        requeue(h, left);
      }
    }
    for (const std::uint32_t at : later) {
      Part& part = parts[at];
      part.token &= ~kQueueLater;
      if (part.rank != kNoRank && part.rank != kGone) queue.push(part.rank, at);
    }
    later.clear();
  } while (queue.next_walk());
  return count;
}

std::size_t BpeRanks::memory_bytes() const {
  return offsets_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(Slot) +
         pairs_.capacity() * sizeof(std::uint32_t);
}

}  // namespace quillbeck::tokenizer::bpe
