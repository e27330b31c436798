#include "daemon/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/test_files.hpp"
#include "core/test_log_capture.hpp"

namespace quillbeck::daemon::data_dir {
namespace {

namespace fs = std::filesystem;

class DataDirTest : public core::testing::FileDirTest {
 protected:
  DataDirTest() : FileDirTest("qb_data_dir_") {}
  std::shared_ptr<core::testing::CaptureSink> log_ = core::testing::capture_target(kLogTarget);
};

// Restores the file-creation mask when the scope ends.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// Whatever the file-creation mask, a directory the daemon makes is its owner's alone; missing
// parents are made as the mask has them.
TEST_F(DataDirTest, ANewDirectoryIsTheOwnersAlone) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Umask scoped(mask);
    const fs::path dir = dir_ / ("m" + std::to_string(mask)) / "parent" / ".quillbeck";
    ASSERT_TRUE(prepare(dir).has_value());
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(file_mode(dir.parent_path()), 0777u & ~mask);
  }
  // A trailing separator names the same directory.
  const fs::path slash = dir_ / "slash" / "";
  ASSERT_TRUE(prepare(slash).has_value());
  EXPECT_EQ(file_mode(dir_ / "slash"), 0700u);
  EXPECT_EQ(log_->count(spdlog::level::warn, "data directory"), 0u);
}

// An existing directory keeps its mode; the daemon warns when group or others can enter it.
TEST_F(DataDirTest, AnExistingDirectoryIsLeftAsItIsWithAWarningWhenOpen) {
  struct Case {
    unsigned mode;
    bool warned;
  };
  const Case cases[] = {{0700, false}, {0750, true}, {0755, true}, {0701, true}, {0740, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    log_->clear();
    const fs::path dir = dir_ / ("d" + std::to_string(c.mode));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_TRUE(prepare(dir).has_value());
    EXPECT_EQ(file_mode(dir), c.mode);
    EXPECT_EQ(log_->count(spdlog::level::warn, "can be entered by its group or others"),
              c.warned ? 1u : 0u);
  }
  write_file(dir_ / "file", "x");
  EXPECT_FALSE(prepare(dir_ / "file").has_value());
}

}  // namespace
}  // namespace quillbeck::daemon::data_dir
