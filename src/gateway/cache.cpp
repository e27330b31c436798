#include "gateway/cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace quillbeck::gateway {
namespace {

// Longest time to live kept: about 290 years fit a nanosecond clock; a century is plenty.
constexpr std::uint64_t kMaxTtlSecs = 100ULL * 365 * 24 * 3600;

void append_length(char* out, std::size_t n) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t kK0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kK1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kK2 = 0x8ebc6af09c88c6e3ull;

// Drawn once per process, so that nobody can pick bodies that all fall in one bucket.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

// A fast seeded hash for request bodies (kilobytes on every cached lookup): four independent
// lanes of 16 bytes each, so that their products overlap, folded with 128-bit products.
std::uint64_t hash_text(std::string_view s, std::uint64_t seed) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t a = seed ^ kK0, b = seed ^ kK1, c = seed ^ kK2, d = ~seed;
  for (; n >= 64; p += 64, n -= 64) {
    a = mix(load64(p) ^ kK1, load64(p + 8) ^ a);
    b = mix(load64(p + 16) ^ kK2, load64(p + 24) ^ b);
    c = mix(load64(p + 32) ^ kK0, load64(p + 40) ^ c);
    d = mix(load64(p + 48) ^ kK1, load64(p + 56) ^ d);
  }
  char tail[64] = {};
  std::memcpy(tail, p, n);
  for (std::size_t i = 0; i < n; i += 16) {
    a = mix(load64(tail + i) ^ kK1, load64(tail + i + 8) ^ a);
    std::swap(a, b);
  }
  return mix(a ^ c ^ kK2 ^ s.size(), b ^ d ^ kK0);
}

}  // namespace

MonoClock steady_clock_source() {
  return [] { return std::chrono::steady_clock::now(); };
}

core::Sha256Digest credentials_digest(std::string_view authorization, std::string_view x_api_key) {
  // Credentials are short: the digest input stays on the stack unless they are not.
  const std::size_t size = 16 + authorization.size() + x_api_key.size();
  char local[512];
  std::string heap;
  char* in = local;
  if (size > sizeof local) {
    heap.resize(size);
    in = heap.data();
  }
  // An absent header is an empty view whose data may be null, which memcpy must never see.
  append_length(in, authorization.size());
  if (!authorization.empty()) std::memcpy(in + 8, authorization.data(), authorization.size());
  append_length(in + 8 + authorization.size(), x_api_key.size());
  if (!x_api_key.empty()) {
    std::memcpy(in + 16 + authorization.size(), x_api_key.data(), x_api_key.size());
  }
  return core::sha256(std::string_view(in, size));
}

std::size_t CacheKeyHash::operator()(const CacheKeyView& k) const noexcept {
  const std::uint64_t seed = process_seed();
  std::uint64_t h = hash_text(k.body, seed);
  h = mix(h ^ hash_text(k.provider, seed), kK1);
  h = mix(h ^ hash_text(k.path, seed), kK2);
  h = mix(h ^ hash_text(k.model, seed), kK0);
  return static_cast<std::size_t>(h);
}

ResponseCache::ResponseCache(CacheCfg cfg, MonoClock clock)
    : max_entries_(cfg.max_entries),
      ttl_(static_cast<std::chrono::seconds::rep>(std::min(cfg.ttl_secs, kMaxTtlSecs))),
      clock_(std::move(clock)) {}

std::optional<CachedResponse> ResponseCache::get(const CacheKeyView& key) {
  return get(HashedKey(key), clock_());
}

std::optional<CachedResponse> ResponseCache::get(const CacheKeyView& key,
                                                 std::string_view authorization,
                                                 std::string_view x_api_key) {
  CacheKeyView full = key;
  const std::size_t hash = CacheKeyHash{}(key);
  const MonoTime now = clock_();
  {
    std::lock_guard lock(mu_);
    if (!has_candidate_locked(HashedKey(key, hash))) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  full.credentials = credentials_digest(authorization, x_api_key);
  return get(HashedKey(full, hash), now);
}

bool ResponseCache::has_candidate_locked(const HashedKey& key) const {
  const auto b = index_.bucket(key);
  for (auto it = index_.begin(b); it != index_.end(b); ++it) {
    const HashedKey& k = it->first;
    if (k.hash == key.hash && k.view.body == key.view.body && k.view.model == key.view.model &&
        k.view.path == key.view.path && k.view.provider == key.view.provider) {
      return true;
    }
  }
  return false;
}

std::optional<CachedResponse> ResponseCache::get(const HashedKey& hashed, MonoTime now) {
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(hashed);
    if (it != index_.end()) {
      if (!expired(*it->second, now)) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return it->second->response;
      }
      erase_locked(it->second);
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void ResponseCache::erase_locked(Order::iterator it) {
  index_.erase(HashedKey(CacheKeyView::of(it->key), it->hash));
  order_.erase(it);
}

void ResponseCache::store(CacheKey key, CachedResponse response) {
  if (max_entries_ == 0) return;
  const MonoTime now = clock_();
  // The node is built outside the lock; only the splice and the index change inside it.
  Order node;
  node.push_back(Entry{std::move(key), std::move(response), now});
  const HashedKey hashed(CacheKeyView::of(node.front().key));
  node.front().hash = hashed.hash;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(hashed); it != index_.end()) {
    erase_locked(it->second);
  }
  // Entries leave in the order they were stored: the expired ones first, then the oldest while
  // the cache is full.
  while (!order_.empty() && (expired(order_.front(), now) || order_.size() >= max_entries_)) {
    erase_locked(order_.begin());
  }
  order_.splice(order_.end(), node);
  auto last = std::prev(order_.end());
  index_.emplace(hashed, last);  // its views point into the node, which now lives in order_
}

std::uint64_t ResponseCache::entry_count() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace quillbeck::gateway
