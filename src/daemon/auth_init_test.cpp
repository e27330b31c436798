/*
 * Runs the secret loaders against real files in a test directory, with a made-up environment in
 * place of the process's own. The tests follow each source in turn: a value from the environment,
 * one from the file, and a new one when neither has any. Besides the returned value they compare
 * the file's bytes and permissions, since a loader that finds a usable value must not write and a
 * refusal must leave the file alone. Log capture shows which paths speak and that the token stays
 * out of the message.
 */
#include "daemon/auth_init.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "config/test_env.hpp"
#include "core/test_files.hpp"
#include "core/test_log_capture.hpp"

namespace quillbeck::daemon::auth_init {
namespace {

using config::testing::env_of;

class AuthInitTest : public core::testing::FileDirTest {
 protected:
  AuthInitTest() : FileDirTest("qb_auth_init_") {}
  // Builds the path and creates nothing, so a test that has not written the file exercises the
  // first start.
  std::filesystem::path auth() const { return dir_ / "auth.toml"; }
};

// 24 random bytes make exactly 32 base64 characters, with no padding.
const std::regex kBearer("qbk_[A-Za-z0-9_-]{32}");

// Both loaders write to one file, the second after the first, so the text checks also show that
// adding [bearer] keeps the [session] secret.
TEST_F(AuthInitTest, AFirstStartCreatesTheSecretThenTheBearerTokenOwnerOnly) {
  auto secret = load_or_create_session_secret(auth(), env_of({}));
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(secret->size(), 32u);
  auto tokens = load_or_create_bearers(auth());
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_TRUE(std::regex_match(tokens->front(), kBearer)) << tokens->front();
  EXPECT_EQ(file_mode(auth()), 0600u);
  const std::string text = read_file(auth());
  EXPECT_TRUE(std::regex_search(text, std::regex("secret = \"[0-9a-f]{64}\""))) << text;
  EXPECT_NE(text.find(tokens->front()), std::string::npos);
  // A temporary file left behind by the atomic replacement would show up here.
  EXPECT_TRUE(others({"auth.toml"}).empty());

  // The next start reads the same values and writes nothing.
  const std::string before = read_file(auth());
  EXPECT_EQ(*load_or_create_session_secret(auth(), env_of({})), *secret);
  EXPECT_EQ(*load_or_create_bearers(auth()), *tokens);
  EXPECT_EQ(read_file(auth()), before);
}

// A row with an error expects a refusal and an untouched file; otherwise kept gives the tokens to
// be returned as they are, or is empty when a new one must be made.
TEST_F(AuthInitTest, BearerTables) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<std::string>> kept;  // none: a new token is generated
    const char* error;
  };
  const Case cases[] = {
      {"empty array", "[bearer]\ntokens = []\n", std::nullopt, nullptr},
      {"numbers only", "[bearer]\ntokens = [1, 2]\n", std::nullopt, nullptr},
      {"plain string", "[bearer]\ntokens = \"x\"\n", std::nullopt, nullptr},
      {"number then string", "[bearer]\ntokens = [1, \"tok\"]\n", std::vector<std::string>{"tok"},
       nullptr},
      {"inline table with a string", "bearer = { tokens = [\"a\", \"b\"] }\n",
       std::vector<std::string>{"a", "b"}, nullptr},
      {"empty inline table", "bearer = {}\n", std::nullopt,
       "auth.toml: [bearer] exists but is not a table"},
      {"a number", "bearer = 5\n", std::nullopt, "auth.toml: [bearer] exists but is not a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(auth(), c.text);
    auto r = load_or_create_bearers(auth());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // The table check comes before the write, so the refused text is still there byte for byte.
      EXPECT_EQ(read_file(auth()), c.text);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    if (c.kept) {
      EXPECT_EQ(*r, *c.kept);
      // Holds for `[1, "tok"]` as well: the number is ignored in the result but not removed from
      // the file.
      EXPECT_EQ(read_file(auth()), c.text);
    } else {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_TRUE(std::regex_match(r->front(), kBearer));
      // The new token is the sole element, so numbers or a plain string stored before are gone.
      EXPECT_NE(read_file(auth()).find("tokens = [\"" + r->front() + "\"]"), std::string::npos)
          << read_file(auth());
      EXPECT_EQ(file_mode(auth()), 0600u);
    }
  }
}

TEST_F(AuthInitTest, OtherTablesCommentsAndKeysStayAsTheyAre) {
  const std::string text =
      "# operator notes\n[[key]]\nid = \"k1\"  # first\ntoken = \"qvk_1\"\n\n[other]\nx = 1\n";
  write_file(auth(), text);
  ASSERT_TRUE(load_or_create_session_secret(auth(), env_of({})));
  const std::string after = read_file(auth());
  // The original text must survive as an unbroken prefix, comments and spacing included, which
  // means the new table is added after it.
  EXPECT_EQ(after.substr(0, text.size()), text);
  EXPECT_NE(after.find("[session]"), std::string::npos);
}

TEST_F(AuthInitTest, SessionSecretSources) {
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* error;
  };
  // 66 digits decode to 33 bytes and fail on length; 63 cannot pair up into bytes, so they fail
  // earlier, as invalid hex.
  const Case cases[] = {
      {"upper-case hex", {{"QUILLBECK_SESSION_SECRET", upper}}, nullptr},
      {"66 digits",
       {{"QUILLBECK_SESSION_SECRET", std::string(66, 'a')}},
       "QUILLBECK_SESSION_SECRET must be exactly 64 hex characters (32 bytes), got 33"},
      {"empty",
       {{"QUILLBECK_SESSION_SECRET", ""}},
       "QUILLBECK_SESSION_SECRET must be exactly 64 hex characters (32 bytes), got 0"},
      {"63 digits",
       {{"QUILLBECK_SESSION_SECRET", std::string(63, 'a')}},
       "QUILLBECK_SESSION_SECRET is not valid hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_or_create_session_secret(auth(), env_of(c.env));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      // Each digit A is binary 1010, so a pair gives the byte 0xaa, and 64 digits give 32 of them.
      EXPECT_EQ(*r, std::string(32, '\xaa'));
    }
    // The environment is settled before the file is opened, so neither success nor failure creates
    // auth.toml.
    EXPECT_FALSE(std::filesystem::exists(auth()));
  }

  // A stored secret that is not hexadecimal is replaced silently; a non-table is refused.
  core::testing::LogCapture logs({kLogTarget});
  write_file(auth(), "[session]\nsecret = \"zz\"\n");
  auto replaced = load_or_create_session_secret(auth(), env_of({}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_EQ(read_file(auth()).find("zz"), std::string::npos);
  EXPECT_TRUE(logs.sink().lines().empty());
  write_file(auth(), "session = 3\n");
  auto refused = load_or_create_session_secret(auth(), env_of({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auth.toml: [session] exists but is not a table");

  // The unclosed header makes parsing fail. That must be an error: going on with an empty document
  // would replace the whole file with a new secret.
  write_file(auth(), "[session\n");
  EXPECT_FALSE(load_or_create_session_secret(auth(), env_of({})));
}

TEST_F(AuthInitTest, BootstrapTokenSources) {
  const auto path = dir_ / "bootstrap.token";
  auto blank = load_or_create_bootstrap_token(path, env_of({{"QUILLBECK_BOOTSTRAP_TOKEN", "  "}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "QUILLBECK_BOOTSTRAP_TOKEN is set but empty");
  auto given =
      load_or_create_bootstrap_token(path, env_of({{"QUILLBECK_BOOTSTRAP_TOKEN", " t1 "}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "t1");
  // A token from the environment is returned trimmed but not saved.
  EXPECT_FALSE(std::filesystem::exists(path));

  write_file(path, "\n");
  auto corrupt = load_or_create_bootstrap_token(path, env_of({}));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(),
            "bootstrap token file " + path.string() + " is present but empty/corrupt");
  // An existing token is taken as it is after trimming; neither the prefix nor the length of a
  // generated one is required.
  write_file(path, "short\n");
  EXPECT_EQ(*load_or_create_bootstrap_token(path, env_of({})), "short");

  // With the file gone and no variable set, generating is the one path left.
  std::filesystem::remove(path);
  core::testing::LogCapture logs({kLogTarget});
  auto fresh = load_or_create_bootstrap_token(path, env_of({}));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::regex_match(*fresh, std::regex("qbb_[A-Za-z0-9_-]{43}")));
  // Equality also shows that no newline is added after the token.
  EXPECT_EQ(read_file(path), *fresh);
  EXPECT_EQ(file_mode(path), 0600u);
  const auto lines = logs.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(path.string()), std::string::npos);
  // The log may be read more widely than the owner-only file, so it names the path and must not
  // hold the token.
  EXPECT_EQ(lines[0].message.find(*fresh), std::string::npos);
}

TEST_F(AuthInitTest, WriteWithModeNarrowsAnExistingFile) {
  const auto path = dir_ / "secret";
  // Longer than the new text, so overwriting in place without truncating would leave a tail that
  // the comparison below catches.
  write_file(path, "old text that is longer");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(write_with_mode(path, "new", 0600));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(file_mode(path), 0600u);
}

}  // namespace
}  // namespace quillbeck::daemon::auth_init
