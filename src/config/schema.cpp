// Reading config.toml into Config, and the built-in configuration.
#include "config/schema.hpp"

#include <sys/stat.h>

#include "core/toml_record.hpp"

namespace quillbeck::config {

using core::RecordReader;
using core::Result;
using core::TomlError;

// Gives back the same words that read_auth_mode accepts, so a mode written with this function can
// be read again. A new mode needs an entry in both.
std::string_view to_string(AuthMode m) {
  switch (m) {
    case AuthMode::kAuto:
      return "auto";
    case AuthMode::kOpen:
      return "open";
    case AuthMode::kLogin:
      return "login";
  }
  // Reached only by a value outside the enumerators, which is shown as the default mode.
  return "auto";
}

// ---- built-in values ---------------------------------------------------------------------------

TokenizerSection TokenizerSection::defaults() { return {"~/.quillbeck/tokenizers"}; }

// Also the initial value of Listeners::metrics, so a file without that table gets the same
// listener as the built-in configuration: port 9090, switched off.
MetricsCfg MetricsCfg::defaults() { return {false, "127.0.0.1", 9090}; }

std::string default_sdk_uds_path() { return "quillbeck.sock"; }

// The issuer, client and redirect fields stay empty, and so do the role claim and both maps.
OidcCfg OidcCfg::defaults() {
  OidcCfg o;
  o.enabled = false;
  o.scopes = "openid email profile groups";
  o.group_claim = "groups";
  return o;
}

// Serves both Config::defaults() and the initial value of Config::auth, so a file without [auth]
// gets these same limits: sessions of 86400 seconds, which is one day, and 5 login attempts in a
// window of 900 seconds.
AuthCfg default_auth_cfg() {
  AuthCfg a;
  a.min_password_len = 12;
  a.session_ttl_secs = 86400;
  a.login_rate_limit = RateLimitCfg{5, 900};
  a.oidc = OidcCfg::defaults();
  return a;
}

// Most sections are filled by position, so the values follow the field order in the header; a
// field inserted in the middle of a struct would shift those after it. Nothing is validated here:
// load_startup_config does that once the overrides are applied.
Config Config::defaults() {
  Config c;
  c.daemon = DaemonCfg{"~/.quillbeck", "info", std::nullopt};
  // The trailing empty list means that no proxy is trusted until the file or an override names
  // one.
  c.listeners.panel = PanelCfg{"127.0.0.1", 4747, AuthMode::kAuto, 3600, {}};
  c.listeners.proxy = ProxyCfg{"127.0.0.1", 4748};
  c.listeners.sdk_uds = SdkUdsCfg{default_sdk_uds_path(), "0600"};
  c.listeners.mcp_stdio = McpStdioCfg{true};
  c.listeners.mcp_http = McpHttpCfg{false, "127.0.0.1", 4749};
  c.listeners.metrics = MetricsCfg::defaults();
  // The upstream and usage addresses start out equal but are separate settings, so changing one
  // leaves the other alone.
  c.providers.openai =
      ProviderCfg{std::string(kOpenAiPublicBase), 512, std::string(kOpenAiPublicBase)};
  c.providers.anthropic =
      ProviderCfg{std::string(kAnthropicPublicBase), 1024, std::string(kAnthropicPublicBase)};
  c.providers.stripe = StripeCfg{std::string(kStripePublicBase), "/webhooks/stripe"};
  // By position, the two proxy settings and the SDK one are true, while the MCP and Stripe webhook
  // ones are false.
  c.fail_open = FailOpen{true, true, true, false, false};
  c.reconciliation = Reconciliation{30, 15};
  c.retention = Retention{365};
  c.tokenizer = TokenizerSection::defaults();
  c.alerts = AlertsConfig{};
  // Repeats the member initializers of AnomalyDetectorCfg, which apply when a file has no
  // [anomaly] table. Change both together, or the two ways to get defaults will differ.
  c.anomaly = AnomalyDetectorCfg{true, 0.3, 3.0, 20, 300, 3600};
  c.redaction = core::RedactionConfig{};
  c.auth = default_auth_cfg();
  c.observability = ObservabilityCfg{};
  return c;
}

// ---- section readers ---------------------------------------------------------------------------

namespace {

using Node = toml::node;
using Path = std::string_view;

// Shows the pattern of the section readers: name the keys, read them into a fresh record, and let
// finish return either the record or the error. The single reads are not checked here, so finish
// has to come last. A new key belongs both in the list and in a read call.
Result<DaemonCfg, TomlError> read_daemon(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"data_dir", "log_level", "sentry_dsn"});
  DaemonCfg c;
  r.req("data_dir", c.data_dir);
  r.req("log_level", c.log_level);
  r.opt("sentry_dsn", c.sentry_dsn);
  return r.finish(std::move(c));
}

// All five switches are required once the file is read. The initializers in the struct do not
// stand in for a missing key, so an operator has to state each choice.
Result<FailOpen, TomlError> read_fail_open(const Node& n, Path path) {
  RecordReader r(
      n, std::string(path),
      {"proxy_on_policy_unavailable", "proxy_on_audit_unavailable", "sdk_on_daemon_unavailable",
       "mcp_on_policy_unavailable", "stripe_webhook_on_policy_unavailable"});
  FailOpen c;
  r.req("proxy_on_policy_unavailable", c.proxy_on_policy_unavailable);
  r.req("proxy_on_audit_unavailable", c.proxy_on_audit_unavailable);
  r.req("sdk_on_daemon_unavailable", c.sdk_on_daemon_unavailable);
  r.req("mcp_on_policy_unavailable", c.mcp_on_policy_unavailable);
  r.req("stripe_webhook_on_policy_unavailable", c.stripe_webhook_on_policy_unavailable);
  return r.finish(std::move(c));
}

// Both keys are required, although the struct has initial values for them.
Result<Reconciliation, TomlError> read_reconciliation(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"interval_secs", "estimate_drift_alert_pct"});
  Reconciliation c;
  r.req("interval_secs", c.interval_secs);
  r.req("estimate_drift_alert_pct", c.estimate_drift_alert_pct);
  return r.finish(std::move(c));
}

Result<Retention, TomlError> read_retention(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"spend_events_keep_days"});
  Retention c;
  r.req("spend_events_keep_days", c.spend_events_keep_days);
  return r.finish(std::move(c));
}

// Leaving out the whole table and leaving out the key differ: without the table Config keeps the
// built-in directory, while an empty [tokenizer] table gives an empty path.
Result<TokenizerSection, TomlError> read_tokenizer(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"cache_dir"});
  TokenizerSection c;  // a present table without cache_dir: empty path
  std::string dir;
  // The value is read as a string first and becomes a path only if the key was there.
  if (r.opt("cache_dir", dir)) c.cache_dir = dir;
  return r.finish(std::move(c));
}

// The only key is optional, so an empty table is valid and leaves the endpoint unset.
Result<ObservabilityCfg, TomlError> read_observability(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"otel_endpoint"});
  ObservabilityCfg c;
  r.opt("otel_endpoint", c.otel_endpoint);
  return r.finish(std::move(c));
}

// Has the same shape as the section readers, so it can be passed to req for a single value. The
// match is exact: "Login" is refused with a message that lists the accepted words.
Result<AuthMode, TomlError> read_auth_mode(const Node& n, Path path) {
  auto s = core::read_toml_value<std::string>(n, path);
  // A value that is not a string ends here with the type error and does not reach the comparison
  // of words.
  if (!s) return core::Err(std::move(s).error());
  if (*s == "auto") return AuthMode::kAuto;
  if (*s == "open") return AuthMode::kOpen;
  if (*s == "login") return AuthMode::kLogin;
  return core::Err(core::toml_value_error(
      n, path, "unknown variant `" + *s + "`, expected one of `auto`, `open`, `login`"));
}

// The custom reader turns the auth_mode text into the enum. Entries of trusted_proxies are kept as
// plain strings at this point; trusted_nets() parses them later. Without that key the list is
// empty.
Result<PanelCfg, TomlError> read_panel(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"bind", "port", "auth_mode", "csrf_ttl_secs", "trusted_proxies"});
  PanelCfg c;
  r.req("bind", c.bind);
  r.req("port", c.port);
  r.req("auth_mode", c.auth_mode, read_auth_mode);
  r.req("csrf_ttl_secs", c.csrf_ttl_secs);
  r.opt("trusted_proxies", c.trusted_proxies);
  return r.finish(std::move(c));
}

Result<ProxyCfg, TomlError> read_proxy(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"bind", "port"});
  ProxyCfg c;
  r.req("bind", c.bind);
  r.req("port", c.port);
  return r.finish(std::move(c));
}

// Both keys are required, including mode, so a file without it does not load even though the value
// has no effect on the socket.
Result<SdkUdsCfg, TomlError> read_sdk_uds(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"path", "mode"});
  SdkUdsCfg c;
  r.req("path", c.path);
  r.req("mode", c.mode);
  return r.finish(std::move(c));
}

Result<McpStdioCfg, TomlError> read_mcp_stdio(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"enabled"});
  McpStdioCfg c;
  r.req("enabled", c.enabled);
  return r.finish(std::move(c));
}

// McpHttpCfg and MetricsCfg have the same three fields and read alike.
template <class T>
Result<T, TomlError> read_enabled_listener(const Node& n, Path path) {
  // The template works on T by field name alone, so both types must keep enabled, bind and port.
  // Address and port are required even when enabled is false.
  RecordReader r(n, std::string(path), {"enabled", "bind", "port"});
  T c;
  r.req("enabled", c.enabled);
  r.req("bind", c.bind);
  r.req("port", c.port);
  return r.finish(std::move(c));
}

// The five other listeners must be present, while metrics may be missing and then keeps the value
// its member initializer gave it. A failure inside a nested table comes back through this reader's
// finish.
Result<Listeners, TomlError> read_listeners(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"panel", "proxy", "sdk_uds", "mcp_stdio", "mcp_http", "metrics"});
  Listeners c;
  r.req("panel", c.panel, read_panel);
  r.req("proxy", c.proxy, read_proxy);
  r.req("sdk_uds", c.sdk_uds, read_sdk_uds);
  r.req("mcp_stdio", c.mcp_stdio, read_mcp_stdio);
  r.req("mcp_http", c.mcp_http, read_enabled_listener<McpHttpCfg>);
  r.opt("metrics", c.metrics, read_enabled_listener<MetricsCfg>);
  return r.finish(std::move(c));
}

// Shared by openai and anthropic. A missing usage_base stays unset instead of being filled in
// here, because this reader does not know which provider's public address would apply.
Result<ProviderCfg, TomlError> read_provider(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"upstream_base", "estimated_output_tokens_default", "usage_base"});
  ProviderCfg c;
  r.req("upstream_base", c.upstream_base);
  r.req("estimated_output_tokens_default", c.estimated_output_tokens_default);
  r.opt("usage_base", c.usage_base);
  return r.finish(std::move(c));
}

Result<StripeCfg, TomlError> read_stripe(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"api_base", "webhook_path"});
  StripeCfg c;
  r.req("api_base", c.api_base);
  r.req("webhook_path", c.webhook_path);
  return r.finish(std::move(c));
}

// All three tables are required, even for a provider that is not in use.
Result<Providers, TomlError> read_providers(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"openai", "anthropic", "stripe"});
  Providers c;
  r.req("openai", c.openai, read_provider);
  r.req("anthropic", c.anthropic, read_provider);
  r.req("stripe", c.stripe, read_stripe);
  return r.finish(std::move(c));
}

// Fixes the template to the TOML reader and gives it the signature that opt expects, with the path
// copied from a view into a string.
Result<EmailAlertConfig, TomlError> read_email(const Node& n, Path path) {
  return read_email_alert<RecordReader>(n, std::string(path));
}

// No channel is required, so an empty table is valid and sends alerts nowhere. An email table that
// is present must still satisfy the required keys of its own reader.
Result<AlertsConfig, TomlError> read_alerts(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"slack_webhook", "email", "webhook_url", "webhook_headers"});
  AlertsConfig c;
  r.opt("slack_webhook", c.slack_webhook);
  r.opt("email", c.email, read_email);
  r.opt("webhook_url", c.webhook_url);
  r.opt("webhook_headers", c.webhook_headers);
  return r.finish(std::move(c));
}

// The table may be left out, but once present it must be complete: one that holds only enabled =
// false is refused for its missing keys.
Result<AnomalyDetectorCfg, TomlError> read_anomaly(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"enabled", "ewma_alpha", "sensitivity_k", "min_observations",
                  "tick_interval_secs", "alert_cooldown_secs"});
  AnomalyDetectorCfg c;
  r.req("enabled", c.enabled);
  r.req("ewma_alpha", c.ewma_alpha);
  r.req("sensitivity_k", c.sensitivity_k);
  r.req("min_observations", c.min_observations);
  r.req("tick_interval_secs", c.tick_interval_secs);
  r.req("alert_cooldown_secs", c.alert_cooldown_secs);
  return r.finish(std::move(c));
}

// Reached only through [auth], where the table is required, so the initial 5 and 900 of the struct
// do not fill gaps in a file.
Result<RateLimitCfg, TomlError> read_rate_limit(const Node& n, Path path) {
  RecordReader r(n, std::string(path), {"attempts", "window_secs"});
  RateLimitCfg c;
  r.req("attempts", c.attempts);
  r.req("window_secs", c.window_secs);
  return r.finish(std::move(c));
}

// The required keys do not depend on enabled. A table that switches single sign-on off still has
// to give the issuer, client, redirect address, scopes and group claim; to use the defaults, leave
// the table out.
Result<OidcCfg, TomlError> read_oidc(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"enabled", "issuer_url", "client_id", "client_secret", "redirect_url", "scopes",
                  "group_claim", "role_claim", "group_role_map", "group_team_map"});
  OidcCfg c;  // a present table: role_claim and the maps default to empty
  r.req("enabled", c.enabled);
  r.req("issuer_url", c.issuer_url);
  r.req("client_id", c.client_id);
  r.req("client_secret", c.client_secret);
  r.req("redirect_url", c.redirect_url);
  r.req("scopes", c.scopes);
  r.req("group_claim", c.group_claim);
  r.opt("role_claim", c.role_claim);
  r.opt("group_role_map", c.group_role_map);
  r.opt("group_team_map", c.group_team_map);
  return r.finish(std::move(c));
}

// A present [auth] table must hold the three limits, while oidc alone may be missing. The default
// scopes then come from the member initializer, not from this function.
Result<AuthCfg, TomlError> read_auth(const Node& n, Path path) {
  RecordReader r(n, std::string(path),
                 {"min_password_len", "session_ttl_secs", "login_rate_limit", "oidc"});
  AuthCfg c;  // oidc: OidcCfg::defaults() when absent
  r.req("min_password_len", c.min_password_len);
  r.req("session_ttl_secs", c.session_ttl_secs);
  r.req("login_rate_limit", c.login_rate_limit, read_rate_limit);
  r.opt("oidc", c.oidc, read_oidc);
  return r.finish(std::move(c));
}

// Gives syntax errors and record errors the same ConfigError kind, so callers of parse need not
// tell them apart.
ConfigError toml_error(const TomlError& e) { return ConfigError::toml(e.to_string()); }

}  // namespace

// ---- Config ------------------------------------------------------------------------------------

core::Result<Config, ConfigError> Config::parse(std::string_view text) {
  // The parsed document stays in this local while the reader works on its nodes.
  auto doc = core::parse_toml(text);
  if (!doc) return core::Err(toml_error(doc.error()));

  // The empty path stands for the root of the document, so error paths start at a section name.
  RecordReader r(*doc, "",
                 {"daemon", "listeners", "providers", "fail_open", "reconciliation", "retention",
                  "tokenizer", "alerts", "anomaly", "redaction", "auth", "observability"});
  Config c;  // optional sections keep their built-in values when absent
  // The first six sections must be in the file; the six after them may be missing. An empty file
  // is therefore an error, unlike an absent one, which load_startup_config replaces with the
  // built-in values.
  r.req("daemon", c.daemon, read_daemon);
  r.req("listeners", c.listeners, read_listeners);
  r.req("providers", c.providers, read_providers);
  r.req("fail_open", c.fail_open, read_fail_open);
  r.req("reconciliation", c.reconciliation, read_reconciliation);
  r.req("retention", c.retention, read_retention);
  r.opt("tokenizer", c.tokenizer, read_tokenizer);
  r.opt("alerts", c.alerts, read_alerts);
  r.opt("anomaly", c.anomaly, read_anomaly);
  // No reader is passed here, unlike for the other sections, because this type belongs to core.
  r.opt("redaction", c.redaction);
  r.opt("auth", c.auth, read_auth);
  r.opt("observability", c.observability, read_observability);
  auto read = r.finish(std::move(c));
  if (!read) return core::Err(toml_error(read.error()));

  // Runs only on a record that was read completely, so the checks do not see half-filled sections.
  // Its error is passed on as it is, not wrapped as a TOML error.
  auto valid = read->validate();
  if (!valid) return core::Err(std::move(valid).error());
  // Moves the configuration out of the local result, which saves a deep copy of its strings and
  // maps.
  return std::move(*read);
}

// A file that cannot be read or is not UTF-8 fails before any parsing, with the error of the file
// reader. The text is held here while parse works on a view of it.
core::Result<Config, ConfigError> Config::load_from_path(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return core::Err(std::move(text).error());
  return parse(*text);
}

core::Result<Config, StartupConfigError> load_startup_config(const std::filesystem::path& data_dir,
                                                             const EnvLookup& env) {
  auto path = data_dir / "config.toml";
  Config cfg;
  struct stat st {};
  // stat follows links: a dangling link counts as absent.
  if (::stat(path.c_str(), &st) == 0) {
    auto loaded = Config::load_from_path(path);
    // A file that exists but does not load stops the start; the built-in values do not step in.
    // The file was also validated on its own by now, so an override cannot rescue an invalid value
    // in it.
    if (!loaded) return core::Err(StartupConfigError{"load config", std::move(loaded).error()});
    cfg = std::move(*loaded);
  } else {
    cfg = Config::defaults();
  }
  // Comes after both branches, so the variables apply to the built-in configuration as well.
  // Unreadable values change nothing and are not reported here.
  cfg.apply_env_overrides_from(env);
  // A second validation is needed because an override can be well formed and still break a rule.
  // For the built-in configuration it is the first one.
  auto valid = cfg.validate();
  if (!valid) {
    // The separate context tells the operator to look at the environment and not at config.toml.
    return core::Err(
        StartupConfigError{"config validation after env overrides", std::move(valid).error()});
  }
  return cfg;
}

}  // namespace quillbeck::config
