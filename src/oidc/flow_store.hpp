#pragma once
// The pending OpenID Connect sign-ins: state value to PKCE verifier and nonce, each kept for a
// fixed lifetime from the moment it was stored, and the random values a sign-in start makes.
//
// OidcFlowStore is shared by the two sign-in routes. One mutex guards the map; it is held only
// for the purge of expired entries and one map operation, never across a wait, so every member
// is safe to call from any thread. Nothing is persisted; there is no bound on the number of
// entries (each is a few dozen bytes and expires).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace quillbeck::oidc {

struct PendingFlow {
  std::string pkce_verifier;
  std::string nonce;
  std::chrono::steady_clock::time_point created;
};

class OidcFlowStore {
 public:
  using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic clock; tests pass one they move by hand.
  explicit OidcFlowStore(std::uint64_t ttl_secs,
                         MonotonicNow now = &std::chrono::steady_clock::now);

  // Stores a pending login, replacing one of the same state.
  void insert(const std::string& state, std::string pkce_verifier, std::string nonce);
  // Removes the pending login of `state` and returns it; none when unknown, used or expired.
  std::optional<PendingFlow> take(const std::string& state);

  std::size_t size() const;  // entries held, expired ones included until the next purge

 private:
  void purge_locked(std::chrono::steady_clock::time_point now);

  std::chrono::seconds ttl_;
  MonotonicNow now_;
  mutable std::mutex mu_;  // guards flows_
  std::map<std::string, PendingFlow> flows_;
};

// The random values of one sign-in start, from the CSPRNG: the state and the nonce (16 bytes
// each, 22 characters of unpadded URL-safe base64) and the PKCE verifier (32 bytes, 43
// characters) with its S256 challenge.
struct FlowSecrets {
  std::string state;
  std::string nonce;
  std::string pkce_verifier;
  std::string pkce_challenge;
};
[[nodiscard]] core::Result<FlowSecrets, core::CryptoError> new_flow_secrets();

// The S256 code challenge of a verifier: unpadded URL-safe base64 of SHA-256 of its text.
std::string pkce_challenge_s256(std::string_view verifier);

}  // namespace quillbeck::oidc
