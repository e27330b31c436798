#pragma once
// Config: the daemon's main configuration (config.toml in the data directory), its built-in
// values, environment overrides and validation.
//
// Every record is a plain value that copies deeply. A Config is built once (at start or by a
// reload) and never changed after it is shared; reading and validating touch no shared state
// and may run on any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "config/ip_net.hpp"
#include "core/redaction.hpp"
#include "core/result.hpp"

namespace quillbeck::config {

// The providers' public API base addresses: the built-in values and the fallbacks of an absent
// usage_base.
inline constexpr std::string_view kOpenAiPublicBase = "https://api.openai.com";
inline constexpr std::string_view kAnthropicPublicBase = "https://api.anthropic.com";
inline constexpr std::string_view kStripePublicBase = "https://api.stripe.com";

// ---- [daemon], [fail_open], [reconciliation], [retention], [tokenizer], [observability] -------

struct DaemonCfg {
  std::string data_dir;   // accepted, read by nobody (the command line chooses the directory)
  std::string log_level;  // one of trace, debug, info, warn, error
  std::optional<std::string> sentry_dsn;
  friend bool operator==(const DaemonCfg&, const DaemonCfg&) = default;
};

struct FailOpen {
  bool proxy_on_policy_unavailable = true;
  bool proxy_on_audit_unavailable = true;
  bool sdk_on_daemon_unavailable = true;
  bool mcp_on_policy_unavailable = false;
  bool stripe_webhook_on_policy_unavailable = false;
  friend bool operator==(const FailOpen&, const FailOpen&) = default;
};

struct Reconciliation {
  std::uint64_t interval_secs = 30;
  std::uint32_t estimate_drift_alert_pct = 15;
  friend bool operator==(const Reconciliation&, const Reconciliation&) = default;
};

struct Retention {
  std::uint32_t spend_events_keep_days = 365;
  friend bool operator==(const Retention&, const Retention&) = default;
};

struct TokenizerSection {
  std::filesystem::path cache_dir;  // empty when a present table leaves it out
  // The section used when the table is absent: cache_dir "~/.quillbeck/tokenizers".
  static TokenizerSection defaults();
  friend bool operator==(const TokenizerSection&, const TokenizerSection&) = default;
};

struct ObservabilityCfg {
  std::optional<std::string> otel_endpoint;
  friend bool operator==(const ObservabilityCfg&, const ObservabilityCfg&) = default;
};

// ---- [listeners], [providers] ------------------------------------------------------------------

enum class AuthMode { kAuto, kOpen, kLogin };
std::string_view to_string(AuthMode m);  // "auto", "open", "login"

struct PanelCfg {
  std::string bind;
  std::uint16_t port = 0;
  AuthMode auth_mode = AuthMode::kAuto;
  std::uint64_t csrf_ttl_secs = 0;
  std::vector<std::string> trusted_proxies;

  // The trusted_proxies entries that parse as IP networks, in list order; others are skipped
  // silently. Parsed afresh on every call.
  std::vector<IpNet> trusted_nets() const;
  friend bool operator==(const PanelCfg&, const PanelCfg&) = default;
};

struct ProxyCfg {
  std::string bind;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyCfg&, const ProxyCfg&) = default;
};

// "quillbeck.sock": the built-in path of the SDK socket.
std::string default_sdk_uds_path();

struct SdkUdsCfg {
  std::string path;
  std::string mode;  // accepted, read by nobody: the socket is always owner read and write only
  friend bool operator==(const SdkUdsCfg&, const SdkUdsCfg&) = default;
};

struct McpStdioCfg {
  bool enabled = true;
  friend bool operator==(const McpStdioCfg&, const McpStdioCfg&) = default;
};

struct McpHttpCfg {
  bool enabled = false;
  std::string bind;
  std::uint16_t port = 0;
  friend bool operator==(const McpHttpCfg&, const McpHttpCfg&) = default;
};

struct MetricsCfg {
  bool enabled = false;
  std::string bind;
  std::uint16_t port = 0;
  // enabled false, bind "127.0.0.1", port 9090: used when [listeners] has no metrics table.
  static MetricsCfg defaults();
  friend bool operator==(const MetricsCfg&, const MetricsCfg&) = default;
};

struct Listeners {
  PanelCfg panel;
  ProxyCfg proxy;
  SdkUdsCfg sdk_uds;
  McpStdioCfg mcp_stdio;
  McpHttpCfg mcp_http;
  MetricsCfg metrics = MetricsCfg::defaults();
  friend bool operator==(const Listeners&, const Listeners&) = default;
};

struct ProviderCfg {
  std::string upstream_base;
  std::uint32_t estimated_output_tokens_default = 0;  // accepted, read by nobody
  std::optional<std::string> usage_base;
  friend bool operator==(const ProviderCfg&, const ProviderCfg&) = default;
};

struct StripeCfg {
  std::string api_base;      // accepted, read by nobody
  std::string webhook_path;  // accepted, read by nobody
  friend bool operator==(const StripeCfg&, const StripeCfg&) = default;
};

struct Providers {
  ProviderCfg openai;
  ProviderCfg anthropic;
  StripeCfg stripe;
  friend bool operator==(const Providers&, const Providers&) = default;
};

// ---- [alerts], [anomaly], [auth] ---------------------------------------------------------------

struct EmailAlertConfig {
  std::string from;
  std::vector<std::string> to;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::optional<std::string> smtp_user;
  std::optional<std::string> smtp_pass;  // secret: never logged or shown
  friend bool operator==(const EmailAlertConfig&, const EmailAlertConfig&) = default;
};

// Reads an EmailAlertConfig with either record reader (core::RecordReader for TOML,
// core::JsonRecordReader for JSON): both file and panel forms share its keys and rules.
template <class Reader, class Node>
auto read_email_alert(const Node& n, std::string path) {
  Reader r(n, std::move(path), {"from", "to", "smtp_host", "smtp_port", "smtp_user", "smtp_pass"});
  EmailAlertConfig c;
  r.req("from", c.from);
  r.req("to", c.to);
  r.req("smtp_host", c.smtp_host);
  r.req("smtp_port", c.smtp_port);
  r.opt("smtp_user", c.smtp_user);
  r.opt("smtp_pass", c.smtp_pass);
  return r.finish(std::move(c));
}

struct AlertsConfig {
  std::optional<std::string> slack_webhook;
  std::optional<EmailAlertConfig> email;
  std::optional<std::string> webhook_url;
  std::optional<std::map<std::string, std::string>> webhook_headers;
  friend bool operator==(const AlertsConfig&, const AlertsConfig&) = default;
};

struct AnomalyDetectorCfg {
  bool enabled = true;
  double ewma_alpha = 0.3;
  double sensitivity_k = 3.0;
  std::uint64_t min_observations = 20;
  std::uint64_t tick_interval_secs = 300;
  std::uint64_t alert_cooldown_secs = 3600;
  friend bool operator==(const AnomalyDetectorCfg&, const AnomalyDetectorCfg&) = default;
};

struct RateLimitCfg {
  std::uint64_t attempts = 5;
  std::uint64_t window_secs = 900;
  friend bool operator==(const RateLimitCfg&, const RateLimitCfg&) = default;
};

struct OidcCfg {
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;  // secret: never logged or shown
  std::string redirect_url;
  std::string scopes;
  std::string group_claim;
  std::string role_claim;
  std::map<std::string, std::string> group_role_map;
  std::map<std::string, std::string> group_team_map;
  // Single sign-on off, scopes "openid email profile groups", group_claim "groups".
  static OidcCfg defaults();
  friend bool operator==(const OidcCfg&, const OidcCfg&) = default;
};

struct AuthCfg {
  std::uint64_t min_password_len = 12;
  std::int64_t session_ttl_secs = 86400;
  RateLimitCfg login_rate_limit;
  OidcCfg oidc = OidcCfg::defaults();
  friend bool operator==(const AuthCfg&, const AuthCfg&) = default;
};

// The built-in [auth] section.
AuthCfg default_auth_cfg();

// ---- Config ------------------------------------------------------------------------------------

// Looks an environment variable up: its value, or nothing when unset (or not UTF-8).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variables that override configuration keys at start, in the order they are applied.
inline constexpr std::string_view kEnvOverrideVars[] = {
    "QUILLBECK_PANEL_BIND",
    "QUILLBECK_PROXY_BIND",
    "QUILLBECK_TRUSTED_PROXIES",
    "QUILLBECK_ANOMALY_ENABLED",
    "QUILLBECK_ANOMALY_EWMA_ALPHA",
    "QUILLBECK_ANOMALY_SENSITIVITY_K",
    "QUILLBECK_ANOMALY_MIN_OBSERVATIONS",
    "QUILLBECK_ANOMALY_TICK_INTERVAL_SECS",
    "QUILLBECK_ANOMALY_ALERT_COOLDOWN_SECS",
};

// The process environment (values that are not UTF-8 read as unset).
std::optional<std::string> process_env(std::string_view name);

// The override variables as they are now, frozen: later changes of the environment do not show.
// Taken at start so that a reload applies the same overrides as the start did.
EnvLookup capture_env_overrides(const EnvLookup& from = process_env);

struct Config {
  DaemonCfg daemon;
  Listeners listeners;
  Providers providers;
  FailOpen fail_open;
  Reconciliation reconciliation;
  Retention retention;
  TokenizerSection tokenizer = TokenizerSection::defaults();
  AlertsConfig alerts;
  AnomalyDetectorCfg anomaly;
  core::RedactionConfig redaction;
  AuthCfg auth = default_auth_cfg();
  ObservabilityCfg observability;

  // Reads, parses and validates one file; no environment overrides.
  [[nodiscard]] static core::Result<Config, ConfigError> load_from_path(
      const std::filesystem::path& path);
  // Parses and validates the text of a configuration file.
  [[nodiscard]] static core::Result<Config, ConfigError> parse(std::string_view text);
  // The built-in configuration, used whole when config.toml does not exist.
  static Config defaults();

  // Applies the override variables from the process environment / from lookup. Never fails:
  // a value that does not read changes nothing.
  void apply_env_overrides();
  void apply_env_overrides_from(const EnvLookup& lookup);

  // The first failing check, as kInvalid.
  [[nodiscard]] core::Result<void, ConfigError> validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The start-up sequence: config.toml in the data directory when it exists (a dangling link
// counts as absent), else the built-in configuration; then the overrides; then validation.
// On failure, `context` is "load config" or "config validation after env overrides".
struct StartupConfigError {
  std::string context;
  ConfigError error;
  std::string to_string() const { return context + ": " + error.to_string(); }
};
[[nodiscard]] core::Result<Config, StartupConfigError> load_startup_config(
    const std::filesystem::path& data_dir, const EnvLookup& env);

// The checks applied to one override value, exposed for their tests: trimmed non-empty text;
// "1"/"true"/"0"/"false"; decimal float; unsigned decimal with optional "+".
std::optional<std::string> parse_env_text(std::string_view value);
std::optional<bool> parse_env_bool(std::string_view value);
std::optional<double> parse_env_float(std::string_view value);
std::optional<std::uint64_t> parse_env_u64(std::string_view value);

}  // namespace quillbeck::config
