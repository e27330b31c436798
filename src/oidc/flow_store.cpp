/*
 * Keeps pending sign-ins until they are taken once or outlive their lifetime, and makes the random
 * values a sign-in starts with. No timer runs: insert and take first purge expired entries under
 * the mutex, then do their one map operation.
 */
#include "oidc/flow_store.hpp"

#include <algorithm>
#include <utility>

namespace quillbeck::oidc {

OidcFlowStore::OidcFlowStore(std::uint64_t ttl_secs, MonotonicNow now)
    : ttl_(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(ttl_secs, std::chrono::seconds::max().count()))),
      now_(std::move(now)) {}

// The caller must hold mu_.
void OidcFlowStore::purge_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    // A clock that reads earlier than `created` counts as age zero.
    const auto age = now > it->second.created ? now - it->second.created
                                              : std::chrono::steady_clock::duration::zero();
    // An entry is gone at exactly its lifetime: with 60 seconds, age 59 stays and 60 goes.
    if (age >= ttl_) {
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

void OidcFlowStore::insert(const std::string& state, std::string pkce_verifier, std::string nonce) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  purge_locked(now);
  flows_.insert_or_assign(state, PendingFlow{std::move(pkce_verifier), std::move(nonce), now});
}

std::optional<PendingFlow> OidcFlowStore::take(const std::string& state) {
  std::lock_guard lock(mu_);
  // Purging before the lookup is what makes an expired state look unknown.
  purge_locked(now_());
  // Extracting finds and removes in one step under the lock, so of several takes of one state only
  // one gets the entry.
  auto node = flows_.extract(state);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t OidcFlowStore::size() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

std::string pkce_challenge_s256(std::string_view verifier) {
  const core::Sha256Digest d = core::sha256(verifier);
  return core::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

core::Result<FlowSecrets, core::CryptoError> new_flow_secrets() {
  auto state = core::random_token_base64url(16);
  if (!state) return core::Err(std::move(state).error());
  auto nonce = core::random_token_base64url(16);
  if (!nonce) return core::Err(std::move(nonce).error());
  auto verifier = core::random_token_base64url(32);
  if (!verifier) return core::Err(std::move(verifier).error());
  // The challenge starts empty and is computed from the verifier in its final place, since the
  // local one has been moved from.
  FlowSecrets s{std::move(*state), std::move(*nonce), std::move(*verifier), {}};
  s.pkce_challenge = pkce_challenge_s256(s.pkce_verifier);
  return s;
}

}  // namespace quillbeck::oidc
