#pragma once
// The CSRF tokens of the panel: texts handed out by GET /api/auth/check and sent back in the
// `x-csrf-token` header of every state-changing request. A token is bound to nothing (no
// session, user or address), is never consumed and lives `ttl` seconds from its issue.
//
// A token carries its own expiry instant and a random part, signed (HMAC-SHA-256) with a key
// drawn at random when the store is made and mixed with the cookie secret: checking one is a
// signature and a clock comparison, and nothing is kept per token, so any number of tokens costs
// no memory. A restart (a new store) invalidates every earlier token. The text is opaque to
// clients: 43 URL-safe characters.
//
// Immutable after construction: safe to call from any thread without a lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::panel {

class CsrfStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `secret`: the cookie secret, mixed into the signing key (may be empty in tests).
  explicit CsrfStore(std::uint64_t ttl_secs, Now now = &Clock::now, std::string_view secret = {});

  // A new token (32 bytes, URL-safe base64 without padding, 43 characters) that expires `ttl`
  // from now; none only when the random source fails.
  std::optional<std::string> issue();
  // Whether `token` was issued by this store and has not expired.
  bool verify(std::string_view token) const;

 private:
  Clock::duration ttl_;
  Now now_;
  std::string key_;  // empty when the random source failed: nothing is issued or verified
};

}  // namespace quillbeck::panel
