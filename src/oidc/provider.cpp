/*
 * Talks to the OpenID provider over HTTP and builds the requests of a sign-in. build_client
 * fetches the discovery document, then the key set it points to, and joins both with the
 * configuration in a ProviderClient. From that, authorization_url makes the address that starts
 * the sign-in, exchange_code trades the returned code for a token response, and verifier gathers
 * what the ID-token check needs. Response bodies pass a size limit and the strict JSON parser; an
 * ID token is parsed here but not verified.
 */
#include "oidc/provider.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "http/url.hpp"
#include "oidc/json_read.hpp"

namespace quillbeck::oidc {
namespace {

using nlohmann::json;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The media type of a Content-Type value: before any ';', trimmed, lower case.
std::string media_type(std::string_view content_type) {
  // Without a ';' the position is npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  auto semi = content_type.find(';');
  return core::ascii_lower(core::trim_space(content_type.substr(0, semi)));
}

// Reads the rest of an answer body, refusing one past kMaxProviderBody.
http::Task<core::Result<std::string, std::string>> read_bounded(http::ClientResponse& resp) {
  std::string body;
  for (;;) {
    auto chunk = co_await resp.next_chunk();
    if (!chunk) co_return core::Err("reading the answer: " + chunk.error().to_string());
    // A chunk result without a value marks the end of the body, unlike the error handled above.
    if (!*chunk) break;
    // Tested before appending, so `body` never grows past the limit; an answer of exactly
    // kMaxProviderBody bytes still passes.
    if (body.size() + (*chunk)->size() > kMaxProviderBody) {
      co_return core::Err("answer larger than " + std::to_string(kMaxProviderBody) + " bytes");
    }
    body.append(**chunk);
  }
  co_return body;
}

// GET of a JSON document whose media type, where given, is one of `media`.
http::Task<core::Result<json, std::string>> get_json(http::Client client, std::string url,
                                                     std::vector<std::string_view> media) {
  http::ClientRequest req;
  req.method = http::bhttp::verb::get;
  req.url = url;
  req.headers.set(http::bhttp::field::accept, "application/json");
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return core::Err(resp.error().to_string());
  const unsigned status = resp->status();
  // The next test would refuse a redirect as well; this branch only gives the clearer reason.
  if (status >= 300 && status < 400) {
    co_return core::Err("answered with a redirect (status " + std::to_string(status) +
                        "), which is not followed");
  }
  if (status < 200 || status >= 300) {
    co_return core::Err("answered with status " + std::to_string(status));
  }
  if (resp->headers().find(http::bhttp::field::content_type) != resp->headers().end()) {
    const std::string type = media_type(resp->header("content-type"));
    if (std::find(media.begin(), media.end(), type) == media.end()) {
      co_return core::Err("unexpected content type " + core::debug_quoted(type));
    }
  }
  // The body is read only once status and media type have passed, so an error page is not parsed
  // as JSON.
  auto body = co_await read_bounded(*resp);
  if (!body) co_return core::Err(std::move(body).error());
  auto doc = parse_provider_json(*body);
  if (!doc) co_return core::Err("not JSON: " + doc.error());
  co_return std::move(*doc);
}

// Parsing serves as a check only: the text is returned as received, without any normalising. A
// null or non-string member is reported like a missing one.
core::Result<std::string, std::string> req_url(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return core::Err(std::string("no `") + name + "`");
  if (auto u = http::parse_url(it->get_ref<const std::string&>()); !u) {
    return core::Err(std::string("`") + name + "` is not a URL: " + u.error());
  }
  return it->get<std::string>();
}

core::Result<ProviderMetadata, std::string> read_metadata(const json& doc) {
  if (!doc.is_object()) return core::Err(std::string("not a JSON object"));
  ProviderMetadata m;
  auto issuer = doc.find("issuer");
  if (issuer == doc.end() || !issuer->is_string()) return core::Err(std::string("no `issuer`"));
  m.issuer = issuer->get<std::string>();
  auto auth = req_url(doc, "authorization_endpoint");
  if (!auth) return core::Err(std::move(auth).error());
  m.authorization_endpoint = std::move(*auth);
  // The one optional endpoint: absent or null leaves it unset, while any other value must be a
  // URL. contains must come first, because operator[] on a const json object requires the key to
  // exist.
  if (doc.contains("token_endpoint") && !doc["token_endpoint"].is_null()) {
    auto token = req_url(doc, "token_endpoint");
    if (!token) return core::Err(std::move(token).error());
    m.token_endpoint = std::move(*token);
  }
  auto jwks = req_url(doc, "jwks_uri");
  if (!jwks) return core::Err(std::move(jwks).error());
  m.jwks_uri = std::move(*jwks);
  auto algs = doc.find("id_token_signing_alg_values_supported");
  if (algs == doc.end() || !algs->is_array()) {
    return core::Err(std::string("no `id_token_signing_alg_values_supported`"));
  }
  // This list becomes allowed_algs of the verifier. An empty array is accepted here, but then no
  // ID token passes verify_jws.
  for (const auto& a : *algs) {
    if (!a.is_string()) {
      return core::Err(std::string("`id_token_signing_alg_values_supported` holds a non-string"));
    }
    m.id_token_signing_alg_values_supported.push_back(a.get<std::string>());
  }
  return m;
}

// Basic credentials are split at the first colon, so the parts have to be encoded before the join
// and not after it.
std::string basic_credentials(std::string_view id, std::string_view secret) {
  // RFC 6749, section 2.3.1: both parts form-encoded before they are joined and encoded.
  return "Basic " +
         core::base64_encode(http::percent_encode(id) + ":" + http::percent_encode(secret));
}

}  // namespace

// The strings and keys are copied, so the verifier does not depend on this client afterwards. Of
// `clock` it keeps only the address: the clock must outlive the verifier, and a temporary must not
// be passed.
IdTokenVerifier ProviderClient::verifier(const core::Clock& clock) const {
  return IdTokenVerifier{metadata.issuer,
                         client_id,
                         client_secret,
                         metadata.id_token_signing_alg_values_supported,
                         keys,
                         &clock};
}

core::Result<http::Client, http::ClientError> http_client(http::asio::any_io_executor executor) {
  http::ClientOptions opts;
  // Keeps a request at the URL it was made for, which matters most for the token request with its
  // client credentials.
  opts.max_redirects = 0;
  opts.timeout = kRequestTimeout;
  opts.connect_timeout = kConnectTimeout;
  return http::Client::make(std::move(executor), std::move(opts));
}

// The steps run in order and the first failure ends the task with a message that names the
// document or URL at fault. `cfg` is a reference that is read again after each co_await, so it
// must stay alive until the task has finished.
http::Task<core::Result<ProviderClient, std::string>> build_client(const config::OidcCfg& cfg,
                                                                   http::Client client) {
  if (auto u = http::parse_url(cfg.issuer_url); !u) {
    co_return core::Err("issuer URL " + core::debug_quoted(cfg.issuer_url) +
                        " is invalid: " + u.error());
  }
  std::string discovery_url = cfg.issuer_url;
  // Joins with exactly one slash: issuers ending in "/app" and in "/app/" both lead to
  // "/app/.well-known/openid-configuration".
  if (discovery_url.empty() || discovery_url.back() != '/') discovery_url += '/';
  discovery_url += ".well-known/openid-configuration";
  const std::vector<std::string_view> discovery_types{"application/json"};
  auto doc = co_await get_json(client, discovery_url, discovery_types);
  if (!doc) co_return core::Err("discovery document " + discovery_url + ": " + doc.error());
  auto meta = read_metadata(*doc);
  if (!meta) co_return core::Err("discovery document " + discovery_url + ": " + meta.error());
  // Compared as exact text. A trailing slash on only one side is refused, although both spellings
  // lead to the same discovery URL. The key set is fetched only after this match.
  if (meta->issuer != cfg.issuer_url) {
    co_return core::Err("discovery document names the issuer " + core::debug_quoted(meta->issuer) +
                        ", not " + core::debug_quoted(cfg.issuer_url));
  }
  const std::vector<std::string_view> jwks_types{"application/json", "application/jwk-set+json"};
  auto jwks_doc = co_await get_json(client, meta->jwks_uri, jwks_types);
  if (!jwks_doc) co_return core::Err("key set " + meta->jwks_uri + ": " + jwks_doc.error());
  auto keys = parse_jwk_set(*jwks_doc);
  if (!keys) co_return core::Err("key set " + meta->jwks_uri + ": " + keys.error());
  if (auto u = http::parse_url(cfg.redirect_url); !u) {
    co_return core::Err("redirect URL " + core::debug_quoted(cfg.redirect_url) +
                        " is invalid: " + u.error());
  }
  co_return ProviderClient{std::move(*meta), std::move(*keys), cfg.client_id, cfg.client_secret,
                           cfg.redirect_url};
}

// Splits at white space and puts "openid" first, once: "email  openid profile" gives openid,
// email, profile. Other scopes keep their order, and their repeats.
std::vector<std::string> requested_scopes(std::string_view scopes) {
  std::vector<std::string> out{"openid"};
  std::string piece;
  auto flush = [&] {
    // An empty piece comes from leading, trailing or doubled white space and is dropped.
    if (!piece.empty() && piece != "openid") out.push_back(piece);
    piece.clear();
  };
  for (std::size_t i = 0; i < scopes.size();) {
    // One UTF-8 sequence; core's trimming decides what counts as white space.
    const auto lead = static_cast<unsigned char>(scopes[i]);
    // The lead byte gives the length: 0x41 means 1, 0xC3 means 2, 0xE2 means 3 and 0xF0 means 4. A
    // stray continuation byte such as 0x80 counts as 1, so the loop still advances.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is shortened to the bytes that are left.
    n = std::min(n, scopes.size() - i);
    const std::string_view cp = scopes.substr(i, n);
    // The validity test comes first so that broken bytes stay in the scope as they are and do not
    // act as separators.
    if (core::is_valid_utf8(cp) && core::trim_space(cp).empty()) {
      flush();
    } else {
      piece.append(cp);
    }
    i += n;
  }
  // The last scope has no white space after it to trigger the flush.
  flush();
  return out;
}

// Only the PKCE challenge goes into this URL; the verifier it was derived from is sent later, by
// exchange_code.
std::string authorization_url(const ProviderClient& provider, std::string_view scopes,
                              const FlowSecrets& secrets) {
  std::string scope;
  for (const auto& s : requested_scopes(scopes)) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // The views point into `scope`, `provider` and `secrets`, which all live until the URL is
  // finished.
  const std::pair<std::string_view, std::string_view> params[] = {
      {"response_type", "code"},
      {"client_id", provider.client_id},
      {"redirect_uri", provider.redirect_url},
      {"scope", scope},
      {"state", secrets.state},
      {"nonce", secrets.nonce},
      {"code_challenge", secrets.pkce_challenge},
      {"code_challenge_method", "S256"},
  };
  std::string url = provider.metadata.authorization_endpoint;
  // An endpoint with a query of its own is continued: "/auth?tenant=a" goes on with
  // "&response_type=code", while "/auth" gets a '?' first.
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    url += sep;
    url += k;
    url += '=';
    url += http::percent_encode(v);
    sep = '&';
  }
  return url;
}

// `code` and `pkce_verifier` are taken by value and live in the coroutine, but `provider` is a
// reference and must outlive the task.
http::Task<core::Result<TokenResponse, std::string>> exchange_code(const ProviderClient& provider,
                                                                   http::Client client,
                                                                   std::string code,
                                                                   std::string pkce_verifier) {
  http::ClientRequest req;
  req.method = http::bhttp::verb::post;
  req.url = provider.metadata.token_endpoint.value_or("");
  req.headers.set(http::bhttp::field::authorization,
                  basic_credentials(provider.client_id, provider.client_secret));
  req.headers.set(http::bhttp::field::content_type, "application/x-www-form-urlencoded");
  req.headers.set(http::bhttp::field::accept, "application/json");
  // The redirect_uri must repeat the one sent by authorization_url, and the code_verifier must be
  // the text behind that request's challenge; otherwise the provider refuses the code.
  req.body = "grant_type=authorization_code&code=" + http::percent_encode(code) +
             "&code_verifier=" + http::percent_encode(pkce_verifier) +
             "&redirect_uri=" + http::percent_encode(provider.redirect_url);
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return core::Err("token request: " + resp.error().to_string());
  // Stricter than get_json, which takes any 2xx status.
  if (resp->status() != 200) {
    co_return core::Err("token endpoint answered with status " + std::to_string(resp->status()));
  }
  // rfind with position 0 looks only at the start, so a parameter such as "; charset=utf-8" may
  // follow the media type.
  if (resp->headers().find(http::bhttp::field::content_type) != resp->headers().end() &&
      core::ascii_lower(resp->header("content-type")).rfind("application/json", 0) != 0) {
    co_return core::Err("token endpoint answered with content type " +
                        core::debug_quoted(resp->header("content-type")));
  }
  auto body = co_await read_bounded(*resp);
  if (!body) co_return core::Err("token response: " + body.error());
  co_return read_token_response(*body);
}

core::Result<TokenResponse, std::string> read_token_response(std::string_view body) {
  if (body.empty()) return core::Err(std::string("token response is empty"));
  auto doc = parse_provider_json(body);
  if (!doc) return core::Err("token response is not JSON: " + doc.error());
  if (!doc->is_object()) return core::Err(std::string("token response is not a JSON object"));
  // Both members must be present as strings, but their values are not kept; only the ID token goes
  // into the result.
  for (const char* name : {"access_token", "token_type"}) {
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) {
      return core::Err(std::string("token response has no `") + name + "`");
    }
  }
  TokenResponse out;
  // A missing or null `id_token` is not an error here, while a malformed one fails the whole
  // response. Its claims still have to pass validate_id_token before they count.
  if (auto it = doc->find("id_token"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return core::Err(std::string("`id_token` is not a string"));
    auto token = parse_id_token(it->get_ref<const std::string&>());
    if (!token) return core::Err(std::move(token).error());
    out.id_token = std::move(*token);
  }
  return out;
}

}  // namespace quillbeck::oidc
