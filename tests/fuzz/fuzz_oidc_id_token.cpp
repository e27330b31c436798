// The ID token of a sign-in. The first byte chooses the form of the rest:
// - even: the rest is the token's text, read and checked as the provider's answer would be;
// - odd: the rest is the claims (JSON text), which the target signs itself with an HMAC
//   algorithm and a header chosen by the first byte's other bits. The verifier must then decide
//   exactly as the rules say (signature, issuer, audience, expiry, nonce), refuse the token under
//   another secret or with a changed signature, and refuse "none" and algorithms it was not given.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto.hpp"
#include "core/time.hpp"
#include "fuzz_input.hpp"
#include "oidc/id_token.hpp"

using namespace quillbeck;

namespace {

constexpr std::string_view kSecret = "fuzz-client-secret";

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

const core::ManualClock& clock() {
  static const core::ManualClock c(core::from_unix_seconds(1'800'000'000));
  return c;
}

void check_read(std::string_view text) {
  auto token = oidc::parse_id_token(text);
  if (!token) {
    QB_FUZZ_CHECK(!token.error().empty());
    return;
  }
  QB_FUZZ_CHECK(text.substr(0, text.rfind('.')) == token->jws.signing_input);
  QB_FUZZ_CHECK(token->jws.header.is_object() && token->jws.claims.is_object());
  oidc::IdTokenVerifier v;
  v.issuer = token->claims.iss;
  v.client_id = token->claims.aud.empty() ? "client" : token->claims.aud.front();
  v.client_secret = std::string(kSecret);
  v.allowed_algs = {"HS256", "RS256", "ES256", "none"};
  v.clock = &clock();
  (void)oidc::validate_id_token(*token, v, token->claims.nonce.value_or(""));
}

void check_signed(std::uint8_t choice, std::string_view claims_text) {
  static const char* const kAlgs[] = {"HS256", "HS384", "HS512", "none"};
  static const EVP_MD* (*const kMds[])() = {&EVP_sha256, &EVP_sha384, &EVP_sha512, &EVP_sha256};
  const unsigned a = (choice >> 1) & 3;
  const unsigned typ = (choice >> 3) & 3;  // none, "JWT", "application/jwt", "JOSE"
  const bool allowed = ((choice >> 5) & 1) == 0;
  std::string header = std::string(R"({"alg":")") + kAlgs[a] + "\"";
  if (typ == 1) header += R"(,"typ":"JWT")";
  if (typ == 2) header += R"(,"typ":"application/jwt")";
  if (typ == 3) header += R"(,"typ":"JOSE")";
  header += "}";
  const std::string input =
      core::base64url_encode(header) + "." + core::base64url_encode(claims_text);
  const std::string sig = hmac(kMds[a](), kSecret, input);
  const std::string text = input + "." + core::base64url_encode(sig);

  auto token = oidc::parse_id_token(text);
  if (!token) return;  // claims that do not read: the reader's own business
  const oidc::IdTokenClaims& c = token->claims;
  oidc::IdTokenVerifier v;
  v.issuer = "https://issuer.example";
  v.client_id = "client";
  v.client_secret = std::string(kSecret);
  v.allowed_algs = {"HS256", "HS384", "HS512", "none"};
  if (!allowed) v.allowed_algs = {"RS256"};
  v.clock = &clock();
  const std::string nonce = "n-0S6_WzA2Mj";

  bool audience_ok = !c.aud.empty();
  for (const auto& aud : c.aud) audience_ok = audience_ok && aud == v.client_id;
  const bool expect = a != 3 && allowed && typ != 3 && c.iss == v.issuer && audience_ok &&
                      c.exp > clock().now() && c.nonce == nonce;
  auto verified = oidc::validate_id_token(*token, v, nonce);
  QB_FUZZ_CHECK(verified.has_value() == expect);
  if (!expect) return;
  QB_FUZZ_CHECK(verified->iss == c.iss && verified->aud == c.aud && verified->nonce == c.nonce);

  // Another secret, or any changed bit of the signature, and it is refused.
  v.client_secret = "another-secret";
  QB_FUZZ_CHECK(!oidc::validate_id_token(*token, v, nonce).has_value());
  v.client_secret = std::string(kSecret);
  oidc::IdToken changed = *token;
  changed.jws.signature[choice % changed.jws.signature.size()] ^= 0x01;
  QB_FUZZ_CHECK(!oidc::validate_id_token(changed, v, nonce).has_value());
  v.client_secret.clear();  // an empty secret verifies nothing
  QB_FUZZ_CHECK(!oidc::validate_id_token(*token, v, nonce).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz::Input(data + 1, size - 1).rest();
  if ((data[0] & 1) == 0) {
    check_read(rest);
  } else {
    check_signed(data[0], rest);
  }
  return 0;
}
