#include "core/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace quillbeck::core {
namespace {

TEST(UuidTest, TextFormAndFields) {
  UuidV7Generator gen([] { return std::int64_t{0x0190b6c4a1f2}; });
  Uuid u = gen.next();
  EXPECT_EQ(u.version(), 7);
  EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);  // RFC 9562 variant
  EXPECT_EQ(u.unix_ms(), 0x0190b6c4a1f2);
  std::string text = u.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text.substr(0, 13), "0190b6c4-a1f2");
  EXPECT_EQ(text[14], '7');
}

TEST(UuidTest, StrictlyIncreasingWithinOneMillisecondAndWhenTheClockStepsBack) {
  // The clock stands still, then steps back by a second, then moves on.
  std::atomic<std::int64_t> now{1'700'000'000'000};
  UuidV7Generator gen([&] { return now.load(); });
  Uuid prev = gen.next();
  auto step = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Uuid next = gen.next();
      ASSERT_LT(prev, next);
      ASSERT_LT(prev.to_string(), next.to_string());
      prev = next;
    }
  };
  step(1000);
  EXPECT_EQ(prev.unix_ms(), 1'700'000'000'000);
  now = 1'699'999'999'000;
  step(1000);
  EXPECT_EQ(prev.unix_ms(), 1'700'000'000'000);  // keeps the last timestamp
  now = 1'700'000'000'005;
  step(10);
  EXPECT_EQ(prev.unix_ms(), 1'700'000'000'005);
}

TEST(UuidTest, ProcessWideGeneratorUsesTheSystemClock) {
  Uuid u = new_uuid_v7();
  EXPECT_EQ(u.version(), 7);
  EXPECT_GT(u.unix_ms(), 1'600'000'000'000);  // after 2020
}

// Ids made in a forked child never repeat the random bytes its parent holds for its next ids.
TEST(UuidTest, ForkedChildDrawsFreshRandomBytes) {
  UuidV7Generator gen;
  (void)gen.next();  // the parent now holds unused random bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid u = gen.next();
    const bool ok = ::write(fds[1], u.bytes.data(), u.bytes.size()) ==
                    static_cast<ssize_t>(u.bytes.size());
    ::_exit(ok ? 0 : 1);
  }
  const Uuid parent = gen.next();
  Uuid from_child;
  ASSERT_EQ(::read(fds[0], from_child.bytes.data(), from_child.bytes.size()),
            static_cast<ssize_t>(from_child.bytes.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::equal(parent.bytes.begin() + 12, parent.bytes.end(),
                          from_child.bytes.begin() + 12));
}

}  // namespace
}  // namespace quillbeck::core
