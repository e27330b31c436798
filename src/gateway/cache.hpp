#pragma once
// The response cache: answers of caching pools kept for `ttl_secs` from when they were stored,
// at most `max_entries` of them (the oldest stored leaves first), with hit and miss counters.
//
// The key is the request's wire, upstream path, model and body bytes, plus a SHA-256 digest of
// the caller's credentials (the `authorization` and `x-api-key` values as sent, absent counting
// as empty): an answer is only served again to a request that carries the same credentials, so
// nobody receives an answer that was paid for and fetched under another caller's key. Only the
// digest is kept, never the credentials.
//
// Thread-safety: every member may be called from any thread. One short mutex guards the entries;
// it is never held across I/O. The counters are independent atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "gateway/breaker.hpp"
#include "gateway/config.hpp"

namespace quillbeck::gateway {

using MonoClock = std::function<MonoTime()>;
MonoClock steady_clock_source();

// SHA-256 over both values, each preceded by its length, so no two pairs share a digest input.
core::Sha256Digest credentials_digest(std::string_view authorization, std::string_view x_api_key);

struct CacheKey {
  std::string provider;
  std::string path;
  std::string model;
  std::string body;
  core::Sha256Digest credentials{};
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// A key made of views, for lookups without copying the body.
struct CacheKeyView {
  std::string_view provider;
  std::string_view path;
  std::string_view model;
  std::string_view body;
  core::Sha256Digest credentials{};

  static CacheKeyView of(const CacheKey& k) {
    return {k.provider, k.path, k.model, k.body, k.credentials};
  }
  friend bool operator==(const CacheKeyView&, const CacheKeyView&) = default;
};

// Hashes everything but the credentials' digest: a lookup can then find the entries that match
// all the rest before it computes the digest. Seeded once per process.
struct CacheKeyHash {
  std::size_t operator()(const CacheKeyView& k) const noexcept;
};

// A key view with its hash, computed before the cache's lock is taken.
struct HashedKey {
  CacheKeyView view;
  std::size_t hash = 0;
  explicit HashedKey(const CacheKeyView& v) : view(v), hash(CacheKeyHash{}(v)) {}
  HashedKey(const CacheKeyView& v, std::size_t h) : view(v), hash(h) {}
  friend bool operator==(const HashedKey& a, const HashedKey& b) {
    return a.hash == b.hash && a.view == b.view;
  }
};
struct HashedKeyHash {
  std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
};

struct CachedResponse {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t status = 0;
  friend bool operator==(const CachedResponse&, const CachedResponse&) = default;
};

class ResponseCache {
 public:
  explicit ResponseCache(CacheCfg cfg, MonoClock clock = steady_clock_source());

  // A copy of the live entry for the key; counts one hit or one miss.
  std::optional<CachedResponse> get(const CacheKeyView& key);
  // The same for a key whose credentials are given as sent (key.credentials is ignored): their
  // digest is computed only when an entry matches the rest of the key, so a miss skips it.
  std::optional<CachedResponse> get(const CacheKeyView& key, std::string_view authorization,
                                    std::string_view x_api_key);
  // Inserts or replaces; the time to live starts now.
  void store(CacheKey key, CachedResponse response);

  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t entry_count() const;

 private:
  struct Entry {
    CacheKey key;
    CachedResponse response;
    MonoTime stored_at;
    std::size_t hash = 0;
  };
  using Order = std::list<Entry>;  // oldest stored first; nodes never move
  bool expired(const Entry& e, MonoTime now) const { return now - e.stored_at >= ttl_; }
  void erase_locked(Order::iterator it);
  std::optional<CachedResponse> get(const HashedKey& key, MonoTime now);
  // Whether an entry matches the key in all but the credentials.
  bool has_candidate_locked(const HashedKey& key) const;

  const std::uint64_t max_entries_;
  const std::chrono::seconds ttl_;
  MonoClock clock_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  mutable std::mutex mu_;  // guards order_ and index_
  Order order_;
  std::unordered_map<HashedKey, Order::iterator, HashedKeyHash> index_;  // views into order_
};

}  // namespace quillbeck::gateway
