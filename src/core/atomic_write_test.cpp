#include "core/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Leftovers of interrupted writes go; a write still under way in a live process, and anything
// that is not such a leftover, stays.
TEST_F(AtomicWriteTest, InterruptedWritesAreRemovedAndOthersKept) {
  auto hex = [](unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", v);
    return std::string(buf);
  };
  // No process has an id above the kernel's maximum.
  unsigned long long pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  const std::string dead = hex(pid_max + 1);
  const std::string self = hex(static_cast<unsigned long long>(::getpid()));
  const std::string live = hex(static_cast<unsigned long long>(::getppid()));
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".tmp-18c2e5a1b2c3d4e5-" + dead + "-0", true},   // its writer is gone
      {".tmp-18c2e5a1b2c3d4e5-" + self + "-1f", true},  // an earlier run with this id
      {".tmp-18c2e5a1b2c3d4e5-" + live + "-2", false},  // a write under way elsewhere
      {".tmp-notours", false},
      {".tmp-18c2e5a1b2c3d4e5-" + dead, false},  // not the whole pattern
      {".tmp-18c2e5a1b2c3d4e5-" + dead + "-0x", false},
      {"config.toml", false},
  };
  for (const auto& c : cases) write_file(dir_ / c.name, "x");
  // An old leftover goes even when its writer's id is in use again.
  const std::string old_live = ".tmp-1-" + live + "-3";
  write_file(dir_ / old_live, "x");
  fs::last_write_time(dir_ / old_live, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // A directory of that name is no leftover of a write.
  fs::create_directory(dir_ / (".tmp-1-" + dead + "-4"));

  auto removed = remove_interrupted_writes(dir_);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected{old_live};
  for (const auto& c : cases) {
    if (c.removed) expected.push_back(c.name);
    EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::is_directory(dir_ / (".tmp-1-" + dead + "-4")));
  EXPECT_TRUE(remove_interrupted_writes(dir_ / "missing").empty());
}

}  // namespace
}  // namespace quillbeck::core
