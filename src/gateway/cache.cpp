#include "gateway/cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillbeck::gateway {
namespace {

// Longest time to live kept: about 290 years fit a nanosecond clock; a century is plenty.
constexpr std::uint64_t kMaxTtlSecs = 100ULL * 365 * 24 * 3600;

void append_length(std::string& out, std::size_t n) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
}

}  // namespace

MonoClock steady_clock_source() {
  return [] { return std::chrono::steady_clock::now(); };
}

core::Sha256Digest credentials_digest(std::string_view authorization, std::string_view x_api_key) {
  std::string in;
  in.reserve(16 + authorization.size() + x_api_key.size());
  append_length(in, authorization.size());
  in += authorization;
  append_length(in, x_api_key.size());
  in += x_api_key;
  return core::sha256(in);
}

std::size_t CacheKeyHash::operator()(const CacheKeyView& k) const noexcept {
  std::hash<std::string_view> h;
  std::size_t seed = h(k.body);
  auto mix = [&seed](std::size_t v) {
    seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(h(k.provider));
  mix(h(k.path));
  mix(h(k.model));
  std::uint64_t d;
  std::memcpy(&d, k.credentials.data(), sizeof d);  // a digest's bytes are already well mixed
  mix(static_cast<std::size_t>(d));
  return seed;
}

ResponseCache::ResponseCache(CacheCfg cfg, MonoClock clock)
    : max_entries_(cfg.max_entries),
      ttl_(static_cast<std::chrono::seconds::rep>(std::min(cfg.ttl_secs, kMaxTtlSecs))),
      clock_(std::move(clock)) {}

std::optional<CachedResponse> ResponseCache::get(const CacheKeyView& key) {
  const HashedKey hashed(key);
  const MonoTime now = clock_();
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
