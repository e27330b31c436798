/*
 * Exercises the pid-file lock and the number parser against real files. Each PidTest case gets a
 * temporary directory of its own from SetUp, removed again in TearDown, and plants or inspects the
 * pid file through helpers that bypass acquire. Contention is produced within this one process,
 * since flock treats separate opens of a file as rivals. The ParsePidTest and ReadPidTest cases
 * need no directory.
 */
#include "daemon/pid.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillbeck::daemon::pid {
namespace {

namespace fs = std::filesystem;

class PidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb_pid_test.XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path pid_path() const { return dir_ / kPidFileName; }
  void write_file(const std::string& text) const {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the caller goes on.
    std::ofstream(pid_path(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_file() const {
    std::ifstream in(pid_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Locks the pid file through a separate open file, as another daemon would.
  int lock_as_other() const {
    int fd = ::open(pid_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  fs::path dir_;
};

TEST_F(PidTest, TakesTheLockAndWritesExactlyOurPid) {
  // The 13-byte old text is longer than any 32-bit pid, so a skipped truncation would show up as
  // leftover characters after ours.
  for (const char* old : {"", "99999999999\n\n", "garbage"}) {
    SCOPED_TRACE(old);
    write_file(old);
    auto r = acquire(dir_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(std::holds_alternative<LockHeld>(*r));
    EXPECT_EQ(read_file(), std::to_string(::getpid()));
  }
}

TEST_F(PidTest, CreatesAMissingFile) {
  auto r = acquire(dir_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<LockHeld>(*r));
  EXPECT_EQ(read_file(), std::to_string(::getpid()));
}

TEST_F(PidTest, SecondHolderIsRefusedUntilTheFirstGuardIsDropped) {
  auto first = acquire(dir_);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<LockHeld>(*first));
  const std::string before = read_file();

  // The lock belongs to the open file, so a second acquire in the same process is refused too.
  auto second = acquire(dir_);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(*second));
  EXPECT_EQ(std::get<AlreadyRunning>(*second).pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read_file(), before);

  *first = AlreadyRunning{};  // drops the guard, closing the file
  auto third = acquire(dir_);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<LockHeld>(*third));
}

TEST_F(PidTest, AlreadyRunningReportsWhatTheFileHolds) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  // The lock alone decides that the result is AlreadyRunning; text that does not parse merely
  // leaves pid empty. "12 34" fails because white space is trimmed only at the ends, and
  // 4294967295 is the largest value that fits.
  const Case cases[] = {
      {"4242", 4242},        {"  4242 \n", 4242}, {"+17", 17},          {"4294967295", 4294967295u},
      {"abc", std::nullopt}, {"", std::nullopt},  {"-5", std::nullopt}, {"12 34", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(c.content);
    // Has to be closed at the end of each round, or the next round's flock on a new open file
    // would be refused.
    int other = lock_as_other();
    auto r = acquire(dir_);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(*r));
    EXPECT_EQ(std::get<AlreadyRunning>(*r).pid, c.pid);
    EXPECT_EQ(read_file(), c.content);
    ::close(other);
  }
}

TEST_F(PidTest, OpenErrorsAreReturned) {
  // O_CREAT creates the file but not its parent directories, so open fails with ENOENT.
  auto missing = acquire(dir_ / "no" / "such");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  std::ofstream(dir_ / "file") << "x";
  auto not_dir = acquire(dir_ / "file");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), std::errc::not_a_directory);
}

TEST(ParsePidTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    std::string message;
  };
  // 4294967296 is one past the limit, while the long run of nines would overflow even 64 bits if
  // the loop did not stop at the first value above the limit. The expected messages carry the
  // prefix that to_string adds.
  const Case cases[] = {
      {"1", 1, ""},
      {"\t 00042\r\n", 42, ""},
      {"+4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "invalid pid: number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt,
       "invalid pid: number too large to fit in target type"},
      {"", std::nullopt, "invalid pid: cannot parse integer from empty string"},
      {" \n", std::nullopt, "invalid pid: cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid pid: invalid digit found in string"},
      {"-1", std::nullopt, "invalid pid: invalid digit found in string"},
      {"12a", std::nullopt, "invalid pid: invalid digit found in string"},
      {"++1", std::nullopt, "invalid pid: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_pid(c.text);
    if (c.pid) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.pid);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST(ReadPidTest, MissingFileIsAnIoError) {
  // The open fails before anything is parsed, hence kIo and not kInvalidPid.
  auto r = read_pid("/nonexistent/dir/quillbeck.pid");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PidError::Kind::kIo);
  EXPECT_EQ(r.error().io, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quillbeck::daemon::pid
