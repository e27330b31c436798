/*
 * Tests the reload in two ways: most cases write auth.toml and call reload_auth directly on the
 * test thread, and the last one lets a running AuthWatcher notice the write. Results are read back
 * through the live handle, the engine's snapshot and the captured log lines. The store and the
 * engine carry over from one reload to the next within a test, so the order of the steps matters.
 */
#include "daemon/auth_watcher.hpp"

#include <gtest/gtest.h>

#include "core/test_files.hpp"
#include "core/test_log_capture.hpp"
#include "http/test_util.hpp"

namespace quillbeck::daemon {
namespace {

// Builds one [[key]] entry, with a budget table only when a period is given. The table belongs to
// the [[key]] just above it, so results can be joined into a file with several keys.
std::string key(const std::string& id, const std::string& token, const std::string& period = "") {
  std::string t = "[[key]]\nid = \"" + id + "\"\ntoken = \"" + token + "\"\n";
  if (!period.empty()) {
    t += "[key.budget]\nperiod = \"" + period + "\"\nlimit_cents = 1000\naction = \"block\"\n";
  }
  return t;
}

class AuthWatcherTest : public core::testing::FileDirTest {
 protected:
  AuthWatcherTest()
      : FileDirTest("qb_auth_watch_"),
        logs_({kAuthWatcherTarget}),
        engine_(policy::PolicyEngine::spawn(io_.executor(), policy::PolicyState{})),
        keys_(auth::KeyStore()) {}

  std::filesystem::path auth() const { return dir_ / "auth.toml"; }
  bool reload(const std::string& text) {
    write_file(auth(), text);
    return reload_auth(auth(), keys_, engine_);
  }
  std::vector<std::string> cap_ids() {
    auto snap = io_.run(engine_.snapshot());
    std::vector<std::string> ids;
    if (snap) {
      for (const auto& c : snap->caps) ids.push_back(c.id);
    }
    return ids;
  }
  bool accepts(const std::string& token) {
    return keys_.load()->resolve_key("Bearer " + token, core::now_utc()).has_value();
  }

  // Declared first because engine_ is spawned on its executor; members are destroyed in reverse
  // order, so the engine goes before the threads it runs on.
  http::testing::IoThreads io_;
  core::testing::LogCapture logs_;
  policy::PolicyEngine engine_;
  auth::KeyStoreHandle keys_;
};

TEST_F(AuthWatcherTest, AGoodFileSwapsTheKeysAndHandsTheEngineTheirBudgets) {
  ASSERT_TRUE(reload("[bearer]\ntokens = [\"qbk_a\"]\n" + key("k1", "qvk_1", "30d")));
  EXPECT_TRUE(accepts("qbk_a"));
  EXPECT_TRUE(accepts("qvk_1"));
  // A cap's id is the key's id with "key_" in front: k1 gives key_k1.
  EXPECT_EQ(cap_ids(), std::vector<std::string>{"key_k1"});
  // Two keys are counted because the bearer token is a record as well as k1.
  EXPECT_EQ(logs_.sink().count(spdlog::level::info, "auth.toml reloaded, key store swapped keys=2"),
            1u);

  // No budget at all: the engine gets an empty list.
  ASSERT_TRUE(reload(key("k1", "qvk_1")));
  // The new list replaces the old one rather than being merged into it, so the cap of k1 is gone.
  EXPECT_TRUE(cap_ids().empty());
  EXPECT_FALSE(accepts("qbk_a"));

  // A deleted file is an empty store.
  ASSERT_TRUE(reload(key("k1", "qvk_1", "30d")));
  std::filesystem::remove(auth());
  ASSERT_TRUE(reload_auth(auth(), keys_, engine_));
  EXPECT_FALSE(accepts("qvk_1"));
  EXPECT_TRUE(cap_ids().empty());
}

TEST_F(AuthWatcherTest, AFileThatDoesNotLoadOrConvertIsRejectedWhole) {
  ASSERT_TRUE(reload(key("k1", "qvk_1", "30d")));

  // The unclosed header is a syntax error, so this file fails at loading and its budgets are never
  // looked at.
  EXPECT_FALSE(reload("[[key]\n"));
  EXPECT_EQ(logs_.sink().count(spdlog::level::warn, "auth reload rejected, keeping last-good: "),
            1u);
  EXPECT_TRUE(accepts("qvk_1"));

  // A new key whose budget does not convert is not accepted without its budget: the whole file
  // waits until it is fixed.
  EXPECT_FALSE(reload(key("k1", "qvk_1", "30d") + key("k2", "qvk_2", "abc")));
  EXPECT_EQ(logs_.sink().count(
                spdlog::level::warn,
                "invalid [key.budget] for 'k2', keeping last-good budgets: invalid period: abc"),
            1u);
  EXPECT_FALSE(accepts("qvk_2"));
  EXPECT_EQ(cap_ids(), std::vector<std::string>{"key_k1"});

  ASSERT_TRUE(reload(key("k1", "qvk_1", "30d") + key("k2", "qvk_2", "7d")));
  EXPECT_TRUE(accepts("qvk_2"));
  EXPECT_EQ(cap_ids(), (std::vector<std::string>{"key_k1", "key_k2"}));
}

TEST_F(AuthWatcherTest, AChangeOfTheFileIsPickedUpByTheWatcher) {
  auto watcher = AuthWatcher::start(auth(), keys_, engine_);
  ASSERT_TRUE(watcher) << watcher.error().to_string();
  // A write to a neighbouring file comes first; the awaited line reports one key, which only the
  // content written to auth.toml next can give.
  write_file(dir_ / "other.toml", "x = 1\n");
  write_file(auth(), key("k1", "qvk_1", "30d"));
  // The reload runs on the watcher thread, so the test has to wait for it. The line is logged
  // after the swap, so the key can be checked at once; the caps are handed over after the line, so
  // they are not checked here.
  ASSERT_TRUE(logs_.sink().wait_for(
      [](const core::testing::LogLine& l) {
        return l.message == "auth.toml reloaded, key store swapped keys=1";
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(accepts("qvk_1"));
  watcher->stop();
}

}  // namespace
}  // namespace quillbeck::daemon
