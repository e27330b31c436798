/*
 * Tests how configuration text becomes a Config: the built-in values, the reading of TOML, and
 * loading from disk at start-up. Most texts come from config_doc, which is given section bodies to
 * replace, sections to leave out and text to append, so a case spells out just what it changes.
 * Errors are checked by kind and wording, since the toml, io and invalid prefixes show which stage
 * refused the input. The file tests work in a scratch directory created before each one and
 * removed after it, and the start-up test reuses one config.toml there, so its steps depend on
 * their order.
 */
#include "config/schema.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "config/config_test_docs.hpp"
#include "config/test_env.hpp"

namespace quillbeck::config {
namespace {

using testing::config_doc;
namespace fs = std::filesystem;

// ---- built-in configuration -----------------------------------------------------------------

TEST(ConfigDefaults, EveryBuiltInValue) {
  // The expected structs below are filled by position, so adding or moving a field in one of them
  // changes what these literals mean.
  Config c = Config::defaults();
  EXPECT_EQ(c.daemon, (DaemonCfg{"~/.quillbeck", "info", std::nullopt}));
  EXPECT_EQ(c.listeners.panel, (PanelCfg{"127.0.0.1", 4747, AuthMode::kAuto, 3600, {}}));
  EXPECT_EQ(c.listeners.proxy, (ProxyCfg{"127.0.0.1", 4748}));
  EXPECT_EQ(c.listeners.sdk_uds, (SdkUdsCfg{"quillbeck.sock", "0600"}));
  EXPECT_EQ(c.listeners.mcp_stdio.enabled, true);
  EXPECT_EQ(c.listeners.mcp_http, (McpHttpCfg{false, "127.0.0.1", 4749}));
  EXPECT_EQ(c.listeners.metrics, (MetricsCfg{false, "127.0.0.1", 9090}));
  // The third value is usage_base. It repeats the upstream address in the built-in providers, but
  // a file that leaves the key out reads as unset, not as this address.
  EXPECT_EQ(c.providers.openai,
            (ProviderCfg{"https://api.openai.com", 512, "https://api.openai.com"}));
  EXPECT_EQ(c.providers.anthropic,
            (ProviderCfg{"https://api.anthropic.com", 1024, "https://api.anthropic.com"}));
  EXPECT_EQ(c.providers.stripe, (StripeCfg{"https://api.stripe.com", "/webhooks/stripe"}));
  // The order is the one the positional form in a file uses too; the last flag is
  // stripe_webhook_on_policy_unavailable.
  EXPECT_EQ(c.fail_open, (FailOpen{true, true, true, false, false}));
  EXPECT_EQ(c.reconciliation, (Reconciliation{30, 15}));
  EXPECT_EQ(c.retention.spend_events_keep_days, 365u);
  EXPECT_EQ(c.tokenizer.cache_dir, fs::path("~/.quillbeck/tokenizers"));
  EXPECT_EQ(c.alerts, AlertsConfig{});
  // In field order: enabled, ewma_alpha 0.3, sensitivity_k 3.0, min_observations 20,
  // tick_interval_secs 300 and alert_cooldown_secs 3600.
  EXPECT_EQ(c.anomaly, (AnomalyDetectorCfg{true, 0.3, 3.0, 20, 300, 3600}));
  EXPECT_EQ(c.redaction.mode, core::RedactionMode::kOff);
  EXPECT_TRUE(c.redaction.tag_keys.empty());
  EXPECT_EQ(c.auth.min_password_len, 12u);
  EXPECT_EQ(c.auth.session_ttl_secs, 86400);
  // Five attempts in a window of 900 seconds, which is 15 minutes; the session lifetime above is
  // one day.
  EXPECT_EQ(c.auth.login_rate_limit, (RateLimitCfg{5, 900}));
  EXPECT_FALSE(c.auth.oidc.enabled);
  EXPECT_EQ(c.auth.oidc.issuer_url, "");
  EXPECT_EQ(c.auth.oidc.scopes, "openid email profile groups");
  EXPECT_EQ(c.auth.oidc.group_claim, "groups");
  EXPECT_EQ(c.auth.oidc.role_claim, "");
  EXPECT_TRUE(c.auth.oidc.group_role_map.empty());
  // The auth defaults can also be had from two helper functions. These comparisons keep them from
  // drifting away from Config::defaults.
  EXPECT_EQ(c.auth, default_auth_cfg());
  EXPECT_EQ(c.auth.oidc, OidcCfg::defaults());
  EXPECT_FALSE(c.observability.otel_endpoint.has_value());
  // The built-in configuration has to pass its own checks, because start-up without a file relies
  // on it.
  EXPECT_TRUE(c.validate());
}

// A file spelling out every built-in value reads back as the built-in configuration.
TEST(ConfigDefaults, FileWithBuiltInValuesEqualsDefaults) {
  // Three bodies are replaced and the rest stay as config_doc writes them, so those must match the
  // built-in values as well. The usage_base lines are needed: without them the providers would
  // read as unset there and the comparison would fail.
  std::string text = config_doc(
      {{"daemon", "data_dir = \"~/.quillbeck\"\nlog_level = \"info\"\n"},
       {"providers.openai",
        "upstream_base = \"https://api.openai.com\"\nestimated_output_tokens_default = 512\n"
        "usage_base = \"https://api.openai.com\"\n"},
       {"providers.anthropic",
        "upstream_base = \"https://api.anthropic.com\"\nestimated_output_tokens_default = 1024\n"
        "usage_base = \"https://api.anthropic.com\"\n"}});
  auto c = Config::parse(text);
  // The assertion ends the test on failure, so the dereference below is reached only with a loaded
  // value.
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, Config::defaults());
}

// ---- reading rules ------------------------------------------------------------------------

struct ReadCase {
  // Becomes the last part of the test name, so it must be unique and consist of letters, digits
  // and underscores.
  const char* name;
  std::string text;
  // Empty: loads. Otherwise the error must be kToml and contain this text.
  std::string toml_error;
};

// Carries the parameter and no state. The plain TEST cases that reuse this name form a separate
// suite, as the instantiated ones are listed under Cases/ConfigRead.
class ConfigRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigRead, LoadsOrFailsAsToml) {
  const auto& tc = GetParam();
  auto c = Config::parse(tc.text);
  // An empty toml_error selects the success branch, so a case that forgets its expected text is
  // treated as one that must load.
  if (tc.toml_error.empty()) {
    EXPECT_TRUE(c) << c.error().to_string();
  } else {
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ConfigError::Kind::kToml) << c.error().to_string();
    // A substring is enough, which lets a case pin the field path or the missing key without
    // fixing the parser's whole wording.
    EXPECT_NE(c.error().to_string().find(tc.toml_error), std::string::npos)
        << c.error().to_string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.error().to_string().rfind("toml: ", 0), 0u);
  }
}

// A replaced body stands for the whole section, so a case repeats the valid keys and leaves one
// fault to find. PortOutOfRangeIsReadError, for example, gives all four panel keys but sets port
// to 70000, above the 16-bit limit of 65535. KeepDaysBeyondU32 uses 4294967296, one more than a
// 32-bit unsigned value can hold. Where two sections are left out, as with fail_open and
// retention, the expected text names the one reported first. Texts put before config_doc hold
// top-level keys, or a table that the document itself omits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRead,
    ::testing::Values(
        ReadCase{"EmptyFile", "", "missing field `daemon`"},
        ReadCase{"CapitalisedSectionIsMissing",
                 "[Daemon]\ndata_dir = \"x\"\nlog_level = \"info\"\n" + config_doc({}, {"daemon"}),
                 "missing field `daemon`"},
        ReadCase{"MissingListeners",
                 config_doc({}, {"listeners.panel", "listeners.proxy", "listeners.sdk_uds",
                                 "listeners.mcp_stdio", "listeners.mcp_http"}),
                 "missing field `listeners`"},
        ReadCase{"MissingProviders",
                 config_doc({}, {"providers.openai", "providers.anthropic", "providers.stripe"}),
                 "missing field `providers`"},
        ReadCase{"MissingSectionsReportedInOrder", config_doc({}, {"fail_open", "retention"}),
                 "missing field `fail_open`"},
        ReadCase{"UnknownKeysIgnoredEverywhere",
                 config_doc({{"retention", "spend_events_keep_days = 1\nshiny = [1, 2]\n"}}, {},
                            "[unknown]\nx = 1\n[anomaly]\nenabled = true\newma_alpha = 0.5\n"
                            "sensitivity_k = 2\nmin_observations = 1\ntick_interval_secs = 1\n"
                            "alert_cooldown_secs = 1\nextra = \"y\"\n"),
                 ""},
        ReadCase{"PortOutOfRangeIsReadError",
                 config_doc({{"listeners.panel",
                              "bind = \"127.0.0.1\"\nport = 70000\n"
                              "auth_mode = \"auto\"\ncsrf_ttl_secs = 1\n"}}),
                 "listeners.panel.port"},
        ReadCase{"FailOpenNeedsUnreadKey",
                 config_doc({{"fail_open",
                              "proxy_on_policy_unavailable = true\nproxy_on_audit_unavailable = "
                              "true\nsdk_on_daemon_unavailable = true\n"
                              "stripe_webhook_on_policy_unavailable = false\n"}}),
                 "missing field `mcp_on_policy_unavailable`"},
        ReadCase{"BoolWrittenAsString",
                 config_doc({{"listeners.mcp_stdio", "enabled = \"true\"\n"}}),
                 "listeners.mcp_stdio.enabled"},
        ReadCase{"DaemonNamesFirstMissingKey", config_doc({{"daemon", "sentry_dsn = \"x\"\n"}}),
                 "missing field `data_dir`"},
        ReadCase{"DaemonWithoutSentryLoads", config_doc(), ""},
        ReadCase{"KeepDaysBeyondU32",
                 config_doc({{"retention", "spend_events_keep_days = 4294967296\n"}}),
                 "retention.spend_events_keep_days"},
        ReadCase{"NegativeInterval",
                 config_doc({{"reconciliation",
                              "interval_secs = -1\n"
                              "estimate_drift_alert_pct = 15\n"}}),
                 "reconciliation.interval_secs"},
        ReadCase{"FractionForUnsigned",
                 config_doc({{"reconciliation",
                              "interval_secs = 1.5\n"
                              "estimate_drift_alert_pct = 15\n"}}),
                 "reconciliation.interval_secs"},
        ReadCase{"ListenersWithoutMcpStdio", config_doc({}, {"listeners.mcp_stdio"}),
                 "missing field `mcp_stdio`"},
        ReadCase{"PanelWithoutAuthMode",
                 config_doc({{"listeners.panel",
                              "bind = \"127.0.0.1\"\nport = 4747\ncsrf_ttl_secs = 3600\n"}}),
                 "missing field `auth_mode`"},
        ReadCase{"CapitalisedAuthMode",
                 config_doc({{"listeners.panel",
                              "bind = \"127.0.0.1\"\nport = 4747\n"
                              "auth_mode = \"Auto\"\ncsrf_ttl_secs = 1\n"}}),
                 "unknown variant `Auto`, expected one of `auto`, `open`, `login`"},
        ReadCase{"OidcAloneNeedsAuthKeys",
                 config_doc({}, {},
                            "[auth.oidc]\nenabled = false\nissuer_url = \"\"\nclient_id = \"\"\n"
                            "client_secret = \"\"\nredirect_url = \"\"\nscopes = \"openid\"\n"
                            "group_claim = \"g\"\n"),
                 "missing field `min_password_len`"},
        ReadCase{"AuthWithoutRateLimit",
                 config_doc({}, {}, "[auth]\nmin_password_len = 8\nsession_ttl_secs = 60\n"),
                 "missing field `login_rate_limit`"},
        ReadCase{"OidcOnlyEnabled",
                 config_doc({}, {},
                            "[auth]\nmin_password_len = 8\nsession_ttl_secs = 60\n"
                            "login_rate_limit = { attempts = 1, window_secs = 2 }\n"
                            "[auth.oidc]\nenabled = false\n"),
                 "missing field `issuer_url`"},
        ReadCase{"OidcWithoutGroupClaim",
                 config_doc({}, {},
                            "[auth]\nmin_password_len = 8\nsession_ttl_secs = 60\n"
                            "login_rate_limit = { attempts = 1, window_secs = 2 }\n"
                            "[auth.oidc]\nenabled = false\nissuer_url = \"\"\nclient_id = \"\"\n"
                            "client_secret = \"\"\nredirect_url = \"\"\nscopes = \"openid\"\n"),
                 "missing field `group_claim`"},
        ReadCase{"AnomalyOnlyEnabled", config_doc({}, {}, "[anomaly]\nenabled = false\n"),
                 "missing field `ewma_alpha`"},
        ReadCase{"SmtpPortOutOfRange",
                 config_doc({}, {},
                            "[alerts.email]\nfrom = \"a@b\"\nto = []\nsmtp_host = \"h\"\n"
                            "smtp_port = 70000\n"),
                 "alerts.email.smtp_port"},
        ReadCase{"EmailWithoutTo",
                 config_doc({}, {},
                            "[alerts.email]\nfrom = \"a@b\"\nsmtp_host = \"h\"\n"
                            "smtp_port = 25\n"),
                 "missing field `to`"},
        ReadCase{"CapitalisedRedactionMode", config_doc({}, {}, "[redaction]\nmode = \"Mask\"\n"),
                 "redaction"},
        ReadCase{"SectionAsNumber", "retention = 5\n" + config_doc({}, {"retention"}),
                 "invalid type"},
        ReadCase{"SyntaxError", config_doc() + "[broken\n", "line"},
        ReadCase{
            "DuplicateKey",
            config_doc({{"retention", "spend_events_keep_days = 1\nspend_events_keep_days = 2\n"}}),
            "line"},
        // The first error in document order wins over a later one and over missing sections.
        ReadCase{"FirstErrorInDocumentOrder",
                 config_doc({{"daemon", "data_dir = 5\nlog_level = \"info\"\n"},
                             {"retention", "spend_events_keep_days = -5\n"}}),
                 "daemon.data_dir"},
        ReadCase{"ReadErrorBeforeMissingSection",
                 config_doc({{"retention", "spend_events_keep_days = \"x\"\n"}}, {"daemon"}),
                 "retention.spend_events_keep_days"}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// A section may be written as an array whose entries fill the fields in declaration order. The
// same sections are left out of config_doc, since defining a key twice is a TOML error.
TEST(ConfigRead, PositionalFormOfSections) {
  // Top-level keys must come before the first table header.
  std::string text =
      "daemon = [\"/d\", \"debug\"]\n"
      "retention = [400, \"ignored surplus\"]\n"
      "fail_open = [true, false, true, false, true]\n" +
      config_doc({}, {"daemon", "retention", "fail_open"},
                 "[listeners.metrics]\nenabled = true\nbind = \"127.0.0.2\"\nport = 9\n");
  auto c = Config::parse(text);
  ASSERT_TRUE(c) << c.error().to_string();
  // Two entries fill data_dir and log_level. The third field, sentry_dsn, is optional and stays
  // unset instead of causing an error.
  EXPECT_EQ(c->daemon, (DaemonCfg{"/d", "debug", std::nullopt}));
  // The second array entry has no field to go to and is dropped, even though it is a string.
  EXPECT_EQ(c->retention.spend_events_keep_days, 400u);
  EXPECT_EQ(c->fail_open, (FailOpen{true, false, true, false, true}));
  // Array sections and ordinary tables can be mixed in one file; here the table replaces the
  // disabled built-in metrics listener.
  EXPECT_EQ(c->listeners.metrics, (MetricsCfg{true, "127.0.0.2", 9}));

  // Four entries for five required flags: the error names the fifth, the first one left without a
  // value.
  auto short_array =
      Config::parse("fail_open = [true, false, true, false]\n" + config_doc({}, {"fail_open"}));
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().to_string().find("stripe_webhook_on_policy_unavailable"),
            std::string::npos)
      << short_array.error().to_string();
}

// Separates two situations: a section that is absent takes its built-in values, while a section
// that is present but lacks an optional key takes that key's own default, which can differ.
TEST(ConfigRead, OptionalSectionsAndDefaultsOfPresentTables) {
  std::string text = config_doc(
      {{"listeners.panel",
        "bind = \"0.0.0.0\"\nport = 1\nauth_mode = \"login\"\n"
        "csrf_ttl_secs = 5\ntrusted_proxies = [\"10.0.0.0/8\"]\n"}},
      {},
      "[anomal]\nenabled = false\n"  // misspelt: ignored, built-in anomaly values stay
      "[tokenizer]\nunknown = 1\n"
      "[observability]\n"
      "[alerts.email]\nfrom = \"a@b\"\nto = []\nsmtp_host = \"h\"\nsmtp_port = 587\n"
      "smtp_user = \"u\"\n"
      "[auth]\nmin_password_len = 8\nsession_ttl_secs = -1\n"
      "[auth.login_rate_limit]\nattempts = 3\nwindow_secs = 60\n"
      "[auth.oidc]\nenabled = false\nissuer_url = \"\"\nclient_id = \"\"\n"
      "client_secret = \"\"\nredirect_url = \"\"\nscopes = \"openid\"\ngroup_claim = \"g\"\n"
      "[redaction]\nmode = \"hash\"\ntag_keys = [\"user\"]\n");
  auto c = Config::parse(text);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->anomaly, Config::defaults().anomaly);
  // The table is present without cache_dir, so the path is empty. The built-in tokenizers
  // directory is not filled in.
  EXPECT_EQ(c->tokenizer.cache_dir, fs::path());
  EXPECT_FALSE(c->observability.otel_endpoint);
  // config_doc writes no metrics table, and its absence is no error, unlike that of
  // listeners.mcp_stdio.
  EXPECT_EQ(c->listeners.metrics, MetricsCfg::defaults());
  EXPECT_EQ(c->listeners.panel.auth_mode, AuthMode::kLogin);
  EXPECT_EQ(c->listeners.panel.trusted_proxies, std::vector<std::string>{"10.0.0.0/8"});
  // The file has only [alerts.email] and no [alerts] header; TOML creates the parent table
  // implicitly, and the other alert fields remain unset.
  ASSERT_TRUE(c->alerts.email);
  EXPECT_TRUE(c->alerts.email->to.empty());
  EXPECT_EQ(c->alerts.email->smtp_port, 587);
  EXPECT_EQ(c->alerts.email->smtp_user, "u");
  EXPECT_FALSE(c->alerts.email->smtp_pass);
  EXPECT_FALSE(c->alerts.slack_webhook);
  // This field is signed, so the reader takes -1, whereas a negative reconciliation.interval_secs
  // is a read error.
  EXPECT_EQ(c->auth.session_ttl_secs, -1);
  // Written as a sub-table here and as an inline table in the cases above; both forms fill the
  // same struct.
  EXPECT_EQ(c->auth.login_rate_limit, (RateLimitCfg{3, 60}));
  EXPECT_EQ(c->auth.oidc.role_claim, "");
  // The maps and role_claim may be left out of [auth.oidc], while group_claim is required once the
  // table exists.
  EXPECT_TRUE(c->auth.oidc.group_team_map.empty());
  EXPECT_EQ(c->auth.oidc.group_claim, "g");
  EXPECT_EQ(c->redaction.mode, core::RedactionMode::kHash);
  // An absent usage_base stays unset, although the built-in configuration has a value for it.
  EXPECT_EQ(c->providers.openai.usage_base, std::nullopt);
  EXPECT_FALSE(c->daemon.sentry_dsn);
}

// TOML keeps integers and floats apart, so a bare 1 or 3 needs a conversion to reach a
// floating-point field. The reverse is refused: 1.5 for an unsigned field is an error.
TEST(ConfigRead, AnomalyFloatsAcceptIntegersAndInlineTablesRead) {
  std::string text = config_doc(
      {}, {},
      "[anomaly]\nenabled = false\newma_alpha = 1\nsensitivity_k = 3\nmin_observations = 2\n"
      "tick_interval_secs = 0\nalert_cooldown_secs = 9\n"
      "[alerts]\nslack_webhook = \"\"\nwebhook_headers = { X-A = \"1\" }\n");
  auto c = Config::parse(text);
  ASSERT_TRUE(c) << c.error().to_string();
  // The integers 1 and 3 from the text arrive as 1.0 and 3.0.
  EXPECT_EQ(c->anomaly, (AnomalyDetectorCfg{false, 1.0, 3.0, 2, 0, 9}));
  EXPECT_EQ(c->alerts.slack_webhook, "");
  ASSERT_TRUE(c->alerts.webhook_headers);
  // The header name keeps the capitals it has in the file.
  EXPECT_EQ(c->alerts.webhook_headers->at("X-A"), "1");
}

// ---- loading files ------------------------------------------------------------------------

class ConfigFiles : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so tests running at the same time
  // in separate processes do not share files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb_config_files_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces a file of the same name. The temporary stream is closed at the end of its statement,
  // so the text is on disk before the path is returned, and binary mode keeps the bytes as given.
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

// Four ways in which a path yields no usable text: absent, a directory, a FIFO, and bytes that are
// not UTF-8. All count as io errors, not as toml errors.
TEST_F(ConfigFiles, IoErrors) {
  auto missing = Config::load_from_path(dir_ / "nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::kIo);
  EXPECT_EQ(missing.error().to_string().rfind("io: ", 0), 0u);

  fs::create_directories(dir_ / "adir");
  auto directory = Config::load_from_path(dir_ / "adir");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ConfigError::Kind::kIo);

  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.toml").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a loader
  // that simply opened the path would hang the test instead of failing it.
  auto fifo = Config::load_from_path(dir_ / "fifo.toml");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), ConfigError::Kind::kIo);

  // The bytes FF and FE cannot occur in UTF-8. They sit in a trailing comment after a complete
  // document, so the encoding is the sole reason for refusal.
  auto not_utf8 = Config::load_from_path(write("bad.toml", config_doc() + "# \xff\xfe\n"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), ConfigError::Kind::kIo);
}

TEST_F(ConfigFiles, LoadValidatesTheFile) {
  auto ok = Config::load_from_path(write("config.toml", config_doc()));
  ASSERT_TRUE(ok) << ok.error().to_string();
  // INFO is a well-formed string and reads without error; it is validation that refuses it, since
  // level names are matched in lower case.
  auto bad = Config::load_from_path(
      write("config.toml", config_doc({{"daemon", "data_dir = \"x\"\nlog_level = \"INFO\"\n"}})));
  ASSERT_FALSE(bad);
  // The first "invalid" is the prefix for the error kind, the second belongs to the message from
  // validate.
  EXPECT_EQ(bad.error().to_string(), "invalid: invalid log_level: INFO");
}

using testing::env_of;

// The steps share one config.toml, and each leaves the directory as the next one needs it, so they
// cannot be reordered freely.
TEST_F(ConfigFiles, StartupSequence) {
  // No file: the built-in configuration with the overrides.
  auto none = load_startup_config(dir_, env_of({{"QUILLBECK_PANEL_BIND", "0.0.0.0"}}));
  ASSERT_TRUE(none) << none.error().to_string();
  // Comparing the whole configuration also proves that the override changed nothing but the bind
  // address.
  Config expected = Config::defaults();
  expected.listeners.panel.bind = "0.0.0.0";
  EXPECT_EQ(*none, expected);

  // A dangling link counts as absent.
  fs::create_symlink(dir_ / "elsewhere.toml", dir_ / "config.toml");
  auto dangling = load_startup_config(dir_, env_of({}));
  ASSERT_TRUE(dangling) << dangling.error().to_string();
  EXPECT_EQ(*dangling, Config::defaults());
  // Removes the link itself. If it stayed, the next write would go through it and create
  // elsewhere.toml.
  fs::remove(dir_ / "config.toml");

  // The file is validated before the overrides: a bad file entry fails even with a good
  // override.
  write("config.toml", config_doc({{"listeners.panel",
                                    "bind = \"127.0.0.1\"\nport = 1\nauth_mode = \"auto\"\n"
                                    "csrf_ttl_secs = 1\ntrusted_proxies = [\"10.0.0.1\"]\n"}}));
  auto bad_file = load_startup_config(dir_, env_of({{"QUILLBECK_TRUSTED_PROXIES", "10.0.0.0/8"}}));
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(bad_file.error().context, "load config");
  EXPECT_EQ(bad_file.error().error.kind(), ConfigError::Kind::kInvalid);

  // A bad override fails after the overrides.
  write("config.toml", config_doc());
  // Now the file is good and the same bad address comes from the environment, so the error carries
  // the context of the second validation.
  auto bad_env = load_startup_config(dir_, env_of({{"QUILLBECK_TRUSTED_PROXIES", "10.0.0.1"}}));
  ASSERT_FALSE(bad_env);
  // The full text is the context, the kind prefix and the message from validate joined together,
  // so rewording any of them breaks this check.
  EXPECT_EQ(bad_env.error().to_string(),
            "config validation after env overrides: invalid: listeners.panel.trusted_proxies: "
            "invalid CIDR \"10.0.0.1\" (use e.g. \"172.28.0.0/16\")");

  // An unreadable file ends start-up with an io error.
  fs::remove(dir_ / "config.toml");
  // The regular file has to go before a directory can take its name. Unlike the dangling link,
  // something that exists but cannot be read does not fall back to the built-in values.
  fs::create_directories(dir_ / "config.toml");
  auto dir_as_file = load_startup_config(dir_, env_of({}));
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(dir_as_file.error().context, "load config");
  EXPECT_EQ(dir_as_file.error().error.kind(), ConfigError::Kind::kIo);
}

// Arbitrary bytes never crash the reader; they give a value or an error.
TEST(ConfigRead, ArbitraryInputNeverCrashes) {
  // The seed is fixed and the raw generator output is used, so a failing round comes back on every
  // run.
  std::mt19937 rng(1234);
  const std::string base = config_doc();
  for (int i = 0; i < 2000; ++i) {
    // Each round starts again from the valid document and makes one to eight edits, which keeps
    // the text close enough to TOML to get past the first lines.
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length. Inserting there appends, while the erase and overwrite
      // cases skip it.
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, static_cast<char>(rng() % 256));
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          // The literal has 15 characters plus its terminating null, so index 15 is in range and
          // writes a zero byte.
          if (at < text.size()) text[at] = "[]{}=\",.\n#0-+e'"[rng() % 16];
      }
    }
    // Either outcome is accepted; the test passes as long as the call returns.
    auto c = Config::parse(text);
    (void)c;
  }
}

}  // namespace
}  // namespace quillbeck::config
