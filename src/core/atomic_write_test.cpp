#include "core/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/test_files.hpp"

namespace quillbeck::core {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public testing::FileDirTest {
 protected:
  AtomicWriteTest() : FileDirTest("qb_atomic_") {}
};

TEST_F(AtomicWriteTest, NewAndReplacedFilesAreOwnerOnly) {
  const fs::path p = dir_ / "auth.toml";
  ASSERT_TRUE(atomic_write(p, "a = 1\n").has_value());
  EXPECT_EQ(read_file(p), "a = 1\n");
  EXPECT_EQ(file_mode(p), 0600u);

  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(atomic_write(p, "").has_value());
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_TRUE(others({"auth.toml"}).empty());
}

TEST_F(AtomicWriteTest, SymlinkIsReplacedByARegularFile) {
  const fs::path target = dir_ / "real.toml";
  const fs::path link = dir_ / "config.toml";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);
  ASSERT_TRUE(atomic_write(link, "new").has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(AtomicWriteTest, CreatesMissingDirectories) {
  const fs::path p = dir_ / "a" / "b" / "labels.toml";
  ASSERT_TRUE(atomic_write(p, "x").has_value());
  EXPECT_EQ(read_file(p), "x");
}

TEST_F(AtomicWriteTest, FailuresLeaveTargetAndDirectoryAsTheyWere) {
  auto r = atomic_write("labels.toml", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no parent");

  // The directory part is a file.
  std::ofstream(dir_ / "plain") << "p";
  r = atomic_write(dir_ / "plain" / "x.toml", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().code);

  // The rename fails: the target is a non-empty directory.
  fs::create_directories(dir_ / "busy" / "inside");
  r = atomic_write(dir_ / "busy", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "busy" / "inside"));
  EXPECT_TRUE(others({"plain", "busy"}).empty()) << "temporary file left behind";
}

TEST_F(AtomicWriteTest, LockedEditsOfOneFileNeverLoseAnUpdate) {
  const fs::path p = dir_ / "counter";
  ASSERT_TRUE(atomic_write(p, "0").has_value());
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads name the file through a detour; the lock is still the same one.
      const fs::path name = t % 2 ? dir_ / "." / "counter" : p;
      for (int i = 0; i < kEach; ++i) {
        FileEditLock lock(name);
        const int n = std::stoi(read_file(p));
        ASSERT_TRUE(atomic_write(name, std::to_string(n + 1)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_file(p), std::to_string(kThreads * kEach));
  EXPECT_TRUE(others({"counter"}).empty());
}

}  // namespace
}  // namespace quillbeck::core
