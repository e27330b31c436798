// The token endpoint's answer to the code exchange. An answer that reads is an object with the
// two required text members, and carries an ID token exactly when it has a non-null "id_token",
// read the same way the ID-token reader reads it alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "oidc/json_read.hpp"
#include "oidc/provider.hpp"

using namespace quillbeck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::Input(data, size).rest();
  auto answer = oidc::read_token_response(body);
  if (!answer) {
    QB_FUZZ_CHECK(!answer.error().empty());
    return 0;
  }
  auto doc = oidc::parse_provider_json(body);
  QB_FUZZ_CHECK(doc.has_value() && doc->is_object());
  QB_FUZZ_CHECK(doc->at("access_token").is_string() && doc->at("token_type").is_string());
  auto id = doc->find("id_token");
  const bool has_token = id != doc->end() && !id->is_null();
  QB_FUZZ_CHECK(answer->id_token.has_value() == has_token);
  if (has_token) {
    auto alone = oidc::parse_id_token(id->get<std::string>());
    QB_FUZZ_CHECK(alone.has_value());
    QB_FUZZ_CHECK(alone->jws.signing_input == answer->id_token->jws.signing_input);
    QB_FUZZ_CHECK(alone->claims.iss == answer->id_token->claims.iss);
    QB_FUZZ_CHECK(alone->claims.aud == answer->id_token->claims.aud);
  }
  return 0;
}
