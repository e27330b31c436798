/*
 * Runs the label loader against real files in a temporary directory and checks both the returned
 * map and what it logs. A parameterised test takes its file text and expectations from a table of
 * cases; a separate test covers a directory standing where the file should be. Log capture starts
 * after the files are set up and before the load, so the lines counted are those of the load.
 */
#include "config/labels.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/test_log_capture.hpp"

namespace quillbeck::config {
namespace labels_test {

namespace fs = std::filesystem;
using core::testing::LogCapture;

// The name is used both in the directory name and as the test's name suffix, so it must be unique
// and made of letters and digits.
struct Case {
  const char* name;
  const char* text;  // nullptr: no file
  LabelOverrides expected;
  const char* log;  // expected log message prefix; nullptr: nothing logged
};

class Labels : public ::testing::TestWithParam<Case> {};

TEST_P(Labels, ReadsOrIgnores) {
  const auto& tc = GetParam();
  // The process id and case name keep test processes running at the same time out of each other's
  // directories.
  auto dir = fs::temp_directory_path() / ("qb_labels_" + std::to_string(::getpid()) + tc.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader reads it.
  if (tc.text != nullptr) std::ofstream(dir / "labels.toml", std::ios::binary) << tc.text;

  LogCapture logs({"quillbeck_daemon::wire"});
  EXPECT_EQ(load_label_overrides(dir), tc.expected);
  auto lines = logs.sink().lines();
  if (tc.log == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    // A match at position 0 makes this a prefix check, leaving the parser's own error wording free
    // to vary.
    EXPECT_EQ(lines[0].message.rfind(tc.log, 0), 0u) << lines[0].message;
    EXPECT_NE(lines[0].message.find("path=\"" + (dir / "labels.toml").string() + "\""),
              std::string::npos);
  }
  fs::remove_all(dir);
}

// An absent file logs nothing, while an empty one counts as loaded with 0 entries. In
// NumberSpoilsAll the valid entry for a is dropped too, since one bad value discards the whole
// map. The space after each count stops "count=2" from also accepting 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, Labels,
    ::testing::Values(
        Case{"NoFile", nullptr, {}, nullptr},
        Case{"Empty", "", {}, "loaded label overrides count=0 "},
        Case{"CommentsOnly", "# nothing\n# here\n", {}, "loaded label overrides count=0 "},
        Case{"TwoEntries",
             "\"/opt/bot/bin\" = \"Bot\"\ncursor = \"Cursor IDE\"\n",
             {{"/opt/bot/bin", "Bot"}, {"cursor", "Cursor IDE"}},
             "loaded label overrides count=2 "},
        Case{"NumberSpoilsAll", "a = \"A\"\nb = 5\n", {}, "labels.toml parse error; ignoring "},
        Case{"NestedTable",
             "a = \"A\"\n[more]\nb = \"B\"\n",
             {},
             "labels.toml parse error; ignoring "},
        Case{"DottedKey", "a.b = \"A\"\n", {}, "labels.toml parse error; ignoring "},
        Case{"Array", "a = [\"A\"]\n", {}, "labels.toml parse error; ignoring "},
        Case{"Syntax", "a = \n", {}, "labels.toml parse error; ignoring "},
        Case{"NotUtf8", "a = \"\xff\"\n", {}, "labels.toml unreadable; ignoring "}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A directory passes the loader's existence check and fails only when read, so it must give a
// warning and not the silence of an absent file.
TEST(LabelsFile, DirectoryInPlaceOfFileIsUnreadable) {
  auto dir = fs::temp_directory_path() / ("qb_labels_dir_" + std::to_string(::getpid()));
  fs::create_directories(dir / "labels.toml");
  LogCapture logs({"quillbeck_daemon::wire"});
  EXPECT_TRUE(load_label_overrides(dir).empty());
  auto lines = logs.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message.rfind("labels.toml unreadable; ignoring error=", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace labels_test
}  // namespace quillbeck::config
