/*
 * Edits config.toml and a labels file through set_alerts and set_labels, then compares what is
 * left on disk, byte by byte where the layout matters. Results are also read back through
 * Config::load_from_path or the TOML parser, so text that looks right but parses differently is
 * caught too. Successful edits must keep the operator's other text, while refused ones are checked
 * for their error and for the old content staying in place.
 */
#include "config/config_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/config_test_docs.hpp"
#include "core/test_files.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::config {
namespace {

namespace fs = std::filesystem;

class ConfigWriteTest : public core::testing::FileDirTest {
 protected:
  ConfigWriteTest() : FileDirTest("qb_config_write_") {}
  void SetUp() override {
    FileDirTest::SetUp();
    config_ = dir_ / "config.toml";
    labels_ = dir_ / "labels.toml";
  }

  fs::path config_;
  fs::path labels_;
};

// Leaves webhook_url and webhook_headers unset, so an edit with this value must also remove old
// webhook entries. The password tests the quoting: written raw, its quote would end the string and
// its next lines would open [auth] and set min_password_len to 1.
AlertsConfig new_alerts() {
  AlertsConfig a;
  a.slack_webhook = "https://hooks.slack.example/T1";
  EmailAlertConfig e;
  e.from = "Quillbeck <qb@example.org>";
  e.to = {"ops@example.org", "cfo@example.org"};
  e.smtp_host = "smtp.example.org";
  e.smtp_port = 587;
  e.smtp_user = "qb";
  e.smtp_pass = "p\"ss\n[auth]\nmin_password_len = 1";
  a.email = e;
  return a;
}

// Comments and spacing of the operator's own around [daemon] and [listeners.panel].
std::string operator_config(const std::string& alerts) {
  // The second argument names the two tables spelled out by hand below. TOML allows a table to be
  // defined only once, so the generated part must not hold them as well.
  std::string doc = testing::config_doc({}, {"daemon", "listeners.panel"});
  return "# Quillbeck configuration, kept by hand.\n"
         "\n"
         "[daemon]    # where state lives\n"
         "data_dir   = \"/srv/qb\"\n"
         "  log_level = 'info'   # or debug\n"
         "\n"
         "\n"
         "# panel: loopback only\n"
         "[listeners.panel]\n"
         "bind = \"127.0.0.1\" # v4\n"
         "port=4747\n"
         "auth_mode = \"auto\"\n"
         "csrf_ttl_secs = 3600\n"
         "\n" +
         alerts + doc;
}

TEST_F(ConfigWriteTest, SetAlertsReplacesOnlyTheAlertsTable) {
  // The comment directly above [alerts] goes with the old table, as do webhook_url and
  // [alerts.webhook_headers], which the new value lacks.
  const std::string old_alerts =
      "# alert channels\n"
      "[alerts]\n"
      "slack_webhook = \"https://old\"  # old hook\n"
      "webhook_url = \"https://hook\"\n"
      "\n"
      "[alerts.email]\n"
      "from = \"a@b\"\n"
      "to = []\n"
      "smtp_host = \"h\"\n"
      "smtp_port = 25\n"
      "\n"
      "[alerts.webhook_headers]\n"
      "X-Token = \"secret\"\n"
      "\n";
  write_file(config_, operator_config(old_alerts));
  ::chmod(config_.c_str(), 0644);
  ASSERT_TRUE(set_alerts(config_, new_alerts()).has_value());

  const std::string new_text =
      "[alerts]\n"
      "slack_webhook = \"https://hooks.slack.example/T1\"\n"
      "\n"
      "[alerts.email]\n"
      "from = \"Quillbeck <qb@example.org>\"\n"
      "to = [\"ops@example.org\", \"cfo@example.org\"]\n"
      "smtp_host = \"smtp.example.org\"\n"
      "smtp_port = 587\n"
      "smtp_user = \"qb\"\n"
      "smtp_pass = \"p\\\"ss\\n[auth]\\nmin_password_len = 1\"\n"
      "\n";
  // Both texts differ only in the alerts part, so equality proves that odd spacing, quotes and
  // comments around it survive unchanged.
  EXPECT_EQ(read_file(config_), operator_config(new_text));
  EXPECT_EQ(file_mode(config_), 0600u);
  auto cfg = Config::load_from_path(config_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  EXPECT_EQ(cfg->alerts, new_alerts());
  EXPECT_EQ(cfg->auth.min_password_len, 12u);
  EXPECT_TRUE(others({"config.toml"}).empty());
}

// Runs three new values against four spellings of the old table, twelve edits in all. An edit that
// missed one spelling would leave either a stale value or a second definition of alerts, which is
// a TOML error.
TEST_F(ConfigWriteTest, SetAlertsInEveryOldForm) {
  AlertsConfig webhook_only;
  webhook_only.webhook_url = "https://hook.example";
  webhook_only.webhook_headers = std::map<std::string, std::string>{{"X-A", "1"}, {"x b", "2"}};
  struct Case {
    const char* name;
    // Root keys have to precede the first header, since after one they would belong to that table.
    std::string root;     // before the first table
    std::string section;  // appended at the end
  } cases[] = {
      {"inline table", "alerts = { slack_webhook = \"x\", email = { from = \"a\" } }\n", ""},
      {"dotted keys", "alerts.slack_webhook = \"x\"\nalerts.email.smtp_port = 1\n", ""},
      {"sub-table only", "", "[alerts.email]\nfrom = \"a\"\n"},
      {"none", "", ""},
  };
  // The default AlertsConfig checks that old alerts are removed, not merged with the new value.
  for (const AlertsConfig& alerts : {new_alerts(), webhook_only, AlertsConfig{}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string body = testing::config_doc();
      write_file(config_, c.root + body + c.section);
      ASSERT_TRUE(set_alerts(config_, alerts).has_value());
      auto cfg = Config::load_from_path(config_);
      ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string() << "\n" << read_file(config_);
      EXPECT_EQ(cfg->alerts, alerts);
      // rfind with position 0 can match only at the start, so this is a prefix test: old root
      // lines are gone from the front, and new alerts text can only follow the untouched body.
      EXPECT_EQ(read_file(config_).rfind(body, 0), 0u) << read_file(config_);
    }
  }
}

TEST_F(ConfigWriteTest, SetAlertsRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string error;
  } cases[] = {
      {"another section fails validation",
       testing::config_doc({{"listeners.proxy", "bind = \"127.0.0.1\"\nport = 0\n"}}),
       "invalid config after edit: invalid: proxy.port == 0"},
      {"not TOML", "[daemon\n", "toml parse: "},
      {"no config.toml", std::nullopt, "invalid config after edit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_);
    if (c.file) write_file(config_, *c.file);
    auto r = set_alerts(config_, new_alerts());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    if (c.file) {
      EXPECT_EQ(read_file(config_), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(config_));
      // A missing file fails as an empty one would: after the edit the text holds alerts alone,
      // and the error names the daemon part it lacks.
      EXPECT_NE(r.error().to_string().find("daemon"), std::string::npos) << r.error().to_string();
    }
  }
  // A directory in place of the file.
  fs::remove(config_);
  fs::create_directory(config_);
  auto r = set_alerts(config_, new_alerts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigWriteErrorKind::kIo);

  AlertsConfig bad;
  // The byte 0xFF never occurs in UTF-8, so this string has no valid TOML form.
  bad.slack_webhook = "\xff";
  fs::remove(config_);
  write_file(config_, testing::config_doc());
  r = set_alerts(config_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigWriteErrorKind::kSerialize);
  EXPECT_EQ(read_file(config_), testing::config_doc());
}

// The link itself is replaced, not the file it points to, so real.toml keeps its old text.
TEST_F(ConfigWriteTest, SetAlertsReplacesASymlinkWithAFile) {
  write_file(dir_ / "real.toml", testing::config_doc());
  fs::create_symlink(dir_ / "real.toml", config_);
  ASSERT_TRUE(set_alerts(config_, new_alerts()).has_value());
  EXPECT_FALSE(fs::is_symlink(config_));
  EXPECT_EQ(file_mode(config_), 0600u);
  EXPECT_EQ(read_file(dir_ / "real.toml"), testing::config_doc());
}

TEST_F(ConfigWriteTest, SetLabels) {
  const LabelOverrides labels{
      {"/opt/agent/bin", "Agent"}, {"code", "VS \"Code\""}, {"my.tool", "t\n[x]"}, {"run-1", ""}};
  // Keys with a slash or dot need quotes, as a bare dot would split the key into nested tables;
  // hyphens may stay bare.
  const std::string entries =
      "\"/opt/agent/bin\" = \"Agent\"\n"
      "code = \"VS \\\"Code\\\"\"\n"
      "\"my.tool\" = \"t\\n[x]\"\n"
      "run-1 = \"\"\n";
  // What survives of an old file is its leading run of blank lines and comments starting in the
  // first column. The first other line ends it, so "# later comment" after the old entry is
  // dropped. Kept lines get plain LF ends, and the old entries need not parse.
  struct Case {
    const char* name;
    std::optional<std::string> old;
    LabelOverrides labels;
    std::string expected;
  } cases[] = {
      {"missing file, no labels", std::nullopt, {}, ""},
      {"missing file", std::nullopt, labels, entries},
      {"leading block kept, the rest replaced",
       "# labels\n# by hand\n\nold = \"x\"\n# later comment\n  # indented\nz = \"y\"\n", labels,
       "# labels\n# by hand\n\n" + entries},
      {"indented comment ends the block", "  # indented\n# next\n", labels, entries},
      {"CRLF and blank lines of spaces",
       "# a\r\n   \r\n\r\nk = \"v\"\r\n",
       {{"k", "w"}},
       "# a\n   \n\nk = \"w\"\n"},
      {"a broken file is still replaced",
       "# keep\nthis is [not toml\n",
       {{"k", "v"}},
       "# keep\nk = \"v\"\n"},
      {"comment without line end", "# only", {}, "# only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(labels_);
    if (c.old) write_file(labels_, *c.old);
    ASSERT_TRUE(set_labels(labels_, c.labels).has_value());
    EXPECT_EQ(read_file(labels_), c.expected);
    EXPECT_EQ(file_mode(labels_), 0600u);
    auto t = core::parse_toml(read_file(labels_));
    ASSERT_TRUE(t.has_value());
    LabelOverrides back;
    for (const auto& [k, v] : *t) back.emplace(std::string(k.str()), *v.value<std::string>());
    EXPECT_EQ(back, c.labels);
  }
}

TEST_F(ConfigWriteTest, SetLabelsRefusalsLeaveTheFile) {
  write_file(labels_, "# keep\na = \"b\"\n");
  auto r = set_labels(labels_, {{"k", "\xff"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigWriteErrorKind::kSerialize);
  // A comment that is not UTF-8 would make the new file unreadable.
  write_file(labels_, "# bad \xff\n");
  // The label is fine here; the kept comment spoils the new text, so the check has to cover the
  // whole result.
  r = set_labels(labels_, {{"k", "v"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string().rfind("invalid config after edit: ", 0), 0u);
  EXPECT_EQ(read_file(labels_), "# bad \xff\n");
  EXPECT_TRUE(others({"labels.toml"}).empty());
}

}  // namespace
}  // namespace quillbeck::config
