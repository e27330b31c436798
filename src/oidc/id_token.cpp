/*
 * Turns a compact ID token into typed claims and, as a separate step, decides whether to accept
 * them. parse_id_token checks only the form of the token and its claims, so its result proves
 * nothing about who issued it. validate_id_token then checks signature, issuer, audience, expiry
 * and nonce in that order, and returns the claims only when all of them hold. The first failure
 * ends either step with a text naming the reason.
 */
#include "oidc/id_token.hpp"

#include <cmath>
#include <limits>

#include "core/crypto.hpp"

namespace quillbeck::oidc {
namespace {

using nlohmann::json;

// The member `name` when present and not null.
const json* member(const json& obj, const char* name) {
  // The pointer refers into `obj` and is valid only while that object lives unchanged.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absence is a success with an empty optional; only a value of the wrong type is an error. The
// caller decides whether the claim is required.
core::Result<std::optional<std::string>, std::string> opt_claim(const json& c, const char* name) {
  const json* v = member(c, name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return core::Err(std::string("claim `") + name + "` is not a string");
  return std::optional<std::string>(v->get<std::string>());
}

core::Result<core::UtcTime, std::string> read_exp(const json& c) {
  const json* v = member(c, "exp");
  if (v == nullptr) return core::Err(std::string("claim `exp` is missing"));
  if (v->is_number_integer()) {
    // A value such as 9223372036854775808 (2^63) does not fit the signed type and would turn
    // negative, making a far-off expiry look long past. It is capped at the maximum instead.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return core::from_unix_seconds(std::numeric_limits<std::int64_t>::max());
    }
    return core::from_unix_seconds(v->get<std::int64_t>());
  }
  if (v->is_number_float()) {
    const double s = v->get<double>();
    if (!std::isfinite(s)) return core::Err(std::string("claim `exp` is not a number"));
    // Whole milliseconds toward the past keep the comparison on the safe side.
    const double ms = std::floor(s * 1000.0);
    // The bounds lie just inside the int64 range of about ±9.223e18, because casting a double
    // outside that range is undefined behaviour.
    if (ms >= 9.2e18) return core::from_unix_millis(std::numeric_limits<std::int64_t>::max());
    if (ms <= -9.2e18) return core::from_unix_millis(std::numeric_limits<std::int64_t>::min());
    return core::from_unix_millis(static_cast<std::int64_t>(ms));
  }
  return core::Err(std::string("claim `exp` is not a number"));
}

core::Result<IdTokenClaims, std::string> read_claims(const json& c) {
  IdTokenClaims out;
  const json* iss = member(c, "iss");
  if (iss == nullptr || !iss->is_string()) return core::Err(std::string("claim `iss` is missing"));
  out.iss = iss->get<std::string>();
  // A single string and a list end up in the same vector. An empty list passes here and is refused
  // later, when no entry names the client.
  const json* aud = member(c, "aud");
  if (aud != nullptr && aud->is_string()) {
    out.aud.push_back(aud->get<std::string>());
  } else if (aud != nullptr && aud->is_array()) {
    for (const auto& a : *aud) {
      if (!a.is_string()) return core::Err(std::string("claim `aud` holds a non-string"));
      out.aud.push_back(a.get<std::string>());
    }
  } else {
    return core::Err(std::string("claim `aud` is missing"));
  }
  auto exp = read_exp(c);
  if (!exp) return core::Err(std::move(exp).error());
  out.exp = *exp;
  auto nonce = opt_claim(c, "nonce");
  if (!nonce) return core::Err(std::move(nonce).error());
  out.nonce = std::move(*nonce);
  auto email = opt_claim(c, "email");
  if (!email) return core::Err(std::move(email).error());
  out.email = std::move(*email);
  // Only false or the text "false" marks the address as unverified; a missing claim does not.
  if (const json* ev = member(c, "email_verified")) {
    out.email_unverified = (ev->is_boolean() && !ev->get<bool>()) ||
                           (ev->is_string() && ev->get_ref<const std::string&>() == "false");
  }
  if (const json* g = member(c, "groups")) {
    if (!g->is_array()) return core::Err(std::string("claim `groups` is not a list of strings"));
    for (const auto& item : *g) {
      if (!item.is_string())
        return core::Err(std::string("claim `groups` is not a list of strings"));
      out.groups.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

core::Result<IdToken, std::string> parse_id_token(std::string_view text) {
  auto jws = parse_compact_jws(text);
  if (!jws) return core::Err("id token: " + jws.error());
  auto claims = read_claims(jws->claims);
  if (!claims) return core::Err("id token: " + claims.error());
  return IdToken{std::move(*jws), std::move(*claims)};
}

core::Result<IdTokenClaims, std::string> validate_id_token(const IdToken& token,
                                                           const IdTokenVerifier& verifier,
                                                           std::string_view expected_nonce) {
  // The signature comes first, so no claim is acted upon before a key has vouched for it.
  if (auto sig =
          verify_jws(token.jws, verifier.keys, verifier.allowed_algs, verifier.client_secret);
      !sig) {
    return core::Err(std::move(sig).error());
  }
  const IdTokenClaims& c = token.claims;
  if (c.iss != verifier.issuer) return core::Err(std::string("issuer does not match"));
  bool has_client = false;
  // Every entry must be the client itself: ["panel", "other"] is refused although it names the
  // client. The flag catches the empty list, for which the loop does nothing.
  for (const auto& a : c.aud) {
    if (a != verifier.client_id) return core::Err(std::string("untrusted audience"));
    has_client = true;
  }
  if (!has_client) return core::Err(std::string("audience does not name the client"));
  // The comparison is strict and without leeway: a token whose expiry equals the current time is
  // already refused.
  if (!(c.exp > verifier.clock->now())) return core::Err(std::string("token expired"));
  if (!c.nonce) return core::Err(std::string("nonce missing"));
  if (!core::constant_time_equal(*c.nonce, expected_nonce)) {
    return core::Err(std::string("nonce does not match"));
  }
  return c;
}

}  // namespace quillbeck::oidc
