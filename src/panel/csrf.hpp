#pragma once
// The CSRF tokens of the panel: random texts handed out by GET /api/auth/check and sent back in
// the `x-csrf-token` header of every state-changing request. A token is bound to nothing (no
// session, user or address), is never consumed and lives `ttl` seconds from its issue; tokens are
// kept in memory only, so a restart invalidates them all.
//
// Thread-safe: one mutex guards the map and is held only for the in-memory work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::panel {

class CsrfStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit CsrfStore(std::uint64_t ttl_secs, Now now = &Clock::now);

  // A new token (32 random bytes, URL-safe base64 without padding, 43 characters), recorded with
  // the current instant; none only when the random source fails.
  std::optional<std::string> issue();
  // Whether `token` was issued and has not expired; drops every expired token on the way.
  bool verify(std::string_view token);

  std::size_t size() const;

 private:
  Clock::duration ttl_;
  Now now_;
  mutable std::mutex mu_;  // guards tokens_
  std::map<std::string, Clock::time_point, std::less<>> tokens_;
};

}  // namespace quillbeck::panel
