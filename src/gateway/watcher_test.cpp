/*
 * Drives the watcher with real files and judges it by captured log lines and the state's
 * configuration. The first test goes through the watcher thread, so it waits for a log line before
 * it reads the state. The second calls the reload step directly and needs no wait.
 */
#include "gateway/watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/test_files.hpp"
#include "core/test_log_capture.hpp"

namespace quillbeck::gateway {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

class GatewayWatcherTest : public core::testing::FileDirTest {
 protected:
  GatewayWatcherTest() : FileDirTest("qb_gateway_watch_") {}

  static std::string pool_file(const std::string& name) {
    return "[[pool]]\nname = \"" + name +
           "\"\nwire = \"openai\"\n[[pool.member]]\nbase_url = \"http://a\"\n";
  }
  std::size_t count(spdlog::level::level_enum level, const std::string& part) {
    return sink_->count(level, part);
  }
  // Counts the total held by the sink, not new lines, so a second reload is awaited with n = 2.
  // The last count after the loop still catches a line that came during the final sleep.
  bool wait_lines(spdlog::level::level_enum level, const std::string& part, std::size_t n) {
    // The sink's own wait holds its lock while it asks; the count is polled instead.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count(level, part) < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(level, part) >= n;
  }

  std::shared_ptr<core::testing::CaptureSink> sink_ =
      core::testing::capture_target("quillbeck_gateway::watcher");
  boost::asio::io_context io_;
};

TEST_F(GatewayWatcherTest, ReloadsGoodFilesKeepsLastGoodAndTreatsDeletionAsEmpty) {
  const auto path = dir_ / "gateway.toml";
  write_file(path, pool_file("one"));
  auto state = GatewayState::load(path, io_.get_executor());
  ASSERT_TRUE(state);
  (*state)->record("one", 0, true);
  auto w = GatewayWatcher::start(path, *state);
  ASSERT_TRUE(w) << w.error().to_string();

  write_file(dir_ / "other.toml", "x = 1\n");  // not the gateway file: no reload
  write_file(path, pool_file("two"));
  ASSERT_TRUE(wait_lines(info, "gateway config reloaded from", 1));
  // An exact count, where the wait above accepts one or more: a further reload of the same path
  // would make it two.
  EXPECT_EQ(count(info, "gateway config reloaded from \"" + path.string() + "\""), 1u);
  EXPECT_EQ((*state)->config().pool.at(0).name, "two");

  // Valid TOML that fails validation: the appended member has index 1, since pool_file already
  // wrote member 0.
  write_file(path, pool_file("three") + "[[pool.member]]\nbase_url = \"b\"\nweight = 0\n");
  ASSERT_TRUE(wait_lines(warn, "gateway reload rejected, keeping last-good: ", 1));
  EXPECT_EQ(count(warn, "validation: pool 'three' member 1 has weight 0 (must be >= 1)"), 1u);
  EXPECT_EQ((*state)->config().pool.at(0).name, "two");

  std::filesystem::remove(path);
  // The rejected file logged a warning, not this line, so the deletion brings the second one.
  ASSERT_TRUE(wait_lines(info, "gateway config reloaded from", 2));
  EXPECT_TRUE((*state)->config().pool.empty());
  w->stop();
}

TEST_F(GatewayWatcherTest, ReloadStepLogsTheFileError) {
  const auto path = dir_ / "gateway.toml";
  auto state = GatewayState::from_config(GatewayConfig{}, io_.get_executor());
  // The unclosed bracket fails in parsing, before the state is asked; the "toml: " prefix in the
  // log tells this from a validation error.
  write_file(path, "[[pool]\n");
  EXPECT_FALSE(reload_gateway(path, *state));
  EXPECT_EQ(count(warn, "gateway reload rejected, keeping last-good: toml: "), 1u);
}

}  // namespace
}  // namespace quillbeck::gateway
