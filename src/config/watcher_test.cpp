/*
 * Exercises the watchers against real files in a temporary directory and checks what ends up in
 * the handle, in the log and in the change callback. Reloads happen on the watcher's thread, so
 * the tests poll with eventually() or wait for a log line instead of expecting a result at once.
 * Tests of ConfigWatcher and PricingWatcher look at snapshots and messages. Tests of the
 * FileWatcher beneath them use ReloadLog to count reloads and keep the text each one read. Where a
 * count must be exact, the test stops the watcher before it compares.
 */
#include "config/watcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "config/config_test_docs.hpp"
#include "core/test_log_capture.hpp"

namespace quillbeck::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::config_doc;
using core::testing::LogCapture;
using core::testing::LogLine;

// Polls `pred` until it holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 5s) {
  // The steady clock keeps the deadline right if the system time is changed meanwhile.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// A valid document that differs only in its number of days, so that number tells which version of
// the file was loaded.
std::string retention_doc(int days) {
  return config_doc({{"retention", "spend_events_keep_days = " + std::to_string(days) + "\n"}});
}

// Truncates and writes in place, so the path keeps naming the same file. The stream closes on
// return, so the whole text is in the file by then.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

bool line_starts(const LogLine& l, spdlog::level::level_enum lvl, std::string_view prefix) {
  return l.level == lvl && l.message.rfind(prefix, 0) == 0;
}

// Gives each test an empty directory of its own and captures the watcher's log target.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's directories.
    root_ = fs::temp_directory_path() /
            ("qb_watch_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, dir_;
  LogCapture logs_{{"quillbeck_config::watcher"}};
};

std::uint32_t days(const ConfigHandle& h) { return h.load()->retention.spend_events_keep_days; }

TEST_F(WatcherTest, ConfigReloadsOnEveryKindOfChange) {
  auto path = dir_ / "config.toml";
  write_file(path, retention_doc(1));
  ConfigHandle handle(*Config::load_from_path(path));
  // The lookup finds no variable, so the environment of the machine running the tests can't change
  // the loaded values.
  auto w = ConfigWatcher::start(
      path, handle, capture_env_overrides([](std::string_view) { return std::nullopt; }));
  ASSERT_TRUE(w) << w.error().to_string();

  // Written in place.
  write_file(path, retention_doc(2));
  EXPECT_TRUE(eventually([&] { return days(handle) == 2; }));
  EXPECT_TRUE(logs_.sink().wait_for([&](const LogLine& l) {
    // The logged path has its directory resolved, so the expected text is built with canonical();
    // the temporary directory may itself be reached through a link.
    return l.target == "quillbeck_config::watcher" && l.level == spdlog::level::info &&
           l.message ==
               "config reloaded from \"" + (fs::canonical(dir_) / "config.toml").string() + "\"";
  }));

  // A temporary file renamed over it; events of the temporary file alone change nothing.
  write_file(dir_ / "config.toml.tmp", retention_doc(3));
  // The rename puts another file under the watched name, so a watch tied to the old file alone
  // would miss it.
  fs::rename(dir_ / "config.toml.tmp", path);
  EXPECT_TRUE(eventually([&] { return days(handle) == 3; }));

  // Broken: rejected with the TOML error, the last good snapshot stays.
  logs_.sink().clear();
  // The table header lacks its closing bracket, so parsing fails before validation is reached.
  write_file(path, "[daemon\n");
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    return line_starts(l, spdlog::level::warn, "config reload rejected, keeping last-good: toml: ");
  }));
  // The warning has been logged by now, so the reload was tried and the 3 is the kept snapshot,
  // not one still waiting to be replaced.
  EXPECT_EQ(days(handle), 3u);

  // Repaired: swapped in.
  write_file(path, retention_doc(4));
  EXPECT_TRUE(eventually([&] { return days(handle) == 4; }));

  // Failing validation: rejected as invalid.
  logs_.sink().clear();
  // This document parses; only the level "loud" is wrong. The message therefore starts with
  // "invalid: " and not "toml: ".
  write_file(path, config_doc({{"daemon", "data_dir = \"d\"\nlog_level = \"loud\"\n"}}));
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    return l.level == spdlog::level::warn &&
           l.message ==
               "config reload rejected, keeping last-good: invalid: invalid log_level: loud";
  }));
  EXPECT_EQ(days(handle), 4u);

  // Deleted: rejected with an io error.
  logs_.sink().clear();
  // Removing the file counts as a change: a reload is tried and fails, and the handle keeps its 4
  // days.
  fs::remove(path);
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    return line_starts(l, spdlog::level::warn, "config reload rejected, keeping last-good: io: ");
  }));
  EXPECT_EQ(days(handle), 4u);

  // Created again.
  write_file(path, retention_doc(5));
  // The watcher outlives the deletion, so a file created later under the same name is picked up
  // without a restart.
  EXPECT_TRUE(eventually([&] { return days(handle) == 5; }));
}

TEST_F(WatcherTest, ReloadKeepsStartUpEnvironmentOverrides) {
  auto path = dir_ / "config.toml";
  write_file(path, retention_doc(1));
  // Stands in for the environment with two variables set; every other name is absent.
  auto start_env = capture_env_overrides([](std::string_view n) -> std::optional<std::string> {
    if (n == "QUILLBECK_PANEL_BIND") return "0.0.0.0";
    if (n == "QUILLBECK_TRUSTED_PROXIES") return "10.0.0.0/8";
    return std::nullopt;
  });
  // Builds the first configuration by the steps a reload uses, load then override, so the handle
  // starts with the overridden values.
  Config start = *Config::load_from_path(path);
  start.apply_env_overrides_from(start_env);
  ConfigHandle handle(start);
  auto w = ConfigWatcher::start(path, handle, start_env);
  ASSERT_TRUE(w);

  write_file(path, retention_doc(2));
  // Waiting for the new day count proves that the handle was swapped. Without it, the checks below
  // could pass on the start-up snapshot.
  ASSERT_TRUE(eventually([&] { return days(handle) == 2; }));
  auto snap = handle.load();
  EXPECT_EQ(snap->listeners.panel.bind, "0.0.0.0");
  EXPECT_EQ(snap->listeners.panel.trusted_proxies, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(WatcherTest, OtherFilesOfTheDirectoryCauseNoReload) {
  auto path = dir_ / "config.toml";
  write_file(path, retention_doc(1));
  // Atomic because the callback counts on the watcher's thread while the test reads here. It is
  // declared before the watcher, so it outlives the callback that refers to it.
  std::atomic<int> reloads{0};
  FileWatcher::Options o;
  o.file = path;
  o.thread_name = "test-watch";
  o.on_change = [&](const fs::path&) { ++reloads; };
  auto w = FileWatcher::start(std::move(o));
  ASSERT_TRUE(w);

  write_file(dir_ / "caps.toml", "x");
  write_file(dir_ / "config.toml.tmp", "y");  // the temporary file alone
  write_file(dir_ / "quillbeck.db", "z");
  fs::remove(dir_ / "config.toml.tmp");
  // A change of the watched file afterwards: events are handled in order, so once it has been
  // reloaded the earlier events have been seen and ignored.
  write_file(path, retention_doc(2));
  ASSERT_TRUE(eventually([&] { return reloads.load() >= 1; }));
  // Ends the thread first, so the count can't grow between this point and the comparison.
  w->stop();
  EXPECT_EQ(reloads.load(), 1);
}

TEST_F(WatcherTest, PricingReloadsAndFileCreatedLater) {
  auto path = dir_ / "pricing.toml";  // does not exist yet
  PricingHandle handle(PricingTable::defaults());
  auto w = PricingWatcher::start(path, handle);
  ASSERT_TRUE(w) << w.error().to_string();

  // The defaults are in the handle at start, so finding "mine" shows that the new table was
  // swapped in.
  write_file(path, "model = [[\"openai\", \"mine\", 1, 2]]\n");
  ASSERT_TRUE(eventually([&] { return handle.snapshot()->lookup("openai", "mine") != nullptr; }));
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    return line_starts(l, spdlog::level::info, "pricing reloaded from \"");
  }));
  // Keeps the snapshot itself, not a copy of its contents. The comparisons below are by pointer,
  // so even a swap to an equal table would fail them.
  auto kept = handle.snapshot();

  // A row without its output price: the whole file is rejected and the table stays.
  write_file(path, "[[model]]\nprovider = \"openai\"\nname = \"x\"\ninput_cents_per_1m = 1\n");
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    return line_starts(l, spdlog::level::warn,
                       "pricing reload rejected, keeping last-good: toml: missing field "
                       "`output_cents_per_1m`");
  }));
  EXPECT_EQ(handle.snapshot(), kept);

  // Removed: the last table stays.
  fs::remove(path);
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    return line_starts(l, spdlog::level::warn, "pricing reload rejected, keeping last-good: io: ");
  }));
  EXPECT_EQ(handle.snapshot(), kept);
}

TEST_F(WatcherTest, DirectoryReachedThroughSymbolicLink) {
  fs::create_directories(root_ / "real");
  // The watcher is given the path through the link, while the file really lies in the directory
  // behind it.
  fs::create_symlink(root_ / "real", root_ / "link");
  auto path = root_ / "link" / "config.toml";
  write_file(path, retention_doc(1));
  ConfigHandle handle(*Config::load_from_path(path));
  auto w = ConfigWatcher::start(path, handle, capture_env_overrides());
  ASSERT_TRUE(w);
  write_file(path, retention_doc(7));
  EXPECT_TRUE(eventually([&] { return days(handle) == 7; }));

  // A path with ".." components works as well.
  fs::create_directories(root_ / "real" / "sub");
  // The table starts empty, so a single row is enough to show a reload.
  PricingHandle prices(PricingTable{});
  // The file is named through "sub/.." but written below by its direct path; both lead to the same
  // directory entry.
  auto pw = PricingWatcher::start(root_ / "real" / "sub" / ".." / "pricing.toml", prices);
  ASSERT_TRUE(pw);
  write_file(root_ / "real" / "pricing.toml", "model = [[\"openai\", \"p\", 1, 1]]\n");
  EXPECT_TRUE(eventually([&] { return !prices.snapshot()->model.empty(); }));
}

// Counts the reloads of one file and keeps what each one read.
class ReloadLog {
 public:
  // The callback holds a pointer to this object, so the log must outlive the watcher; the tests
  // declare it first for that reason. The file is read before the lock is taken, so the test
  // thread is not held up by the disk.
  FileWatcher::OnChange on_change() {
    return [this](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::lock_guard lock(mu_);
      reads_.push_back(std::move(text));
    };
  }
  FileWatcher::OnErrors on_errors() {
    return [this](const std::vector<std::string>& e) {
      std::lock_guard lock(mu_);
      // Appends, so errors from separate calls end up in one flat list.
      errors_.insert(errors_.end(), e.begin(), e.end());
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while further reloads arrive.
  std::vector<std::string> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::size_t count() { return reads().size(); }

 private:
  std::mutex mu_;  // guards reads_ and errors_
  std::vector<std::string> reads_;
  std::vector<std::string> errors_;
};

// Starts a bare FileWatcher that reports to the log. A descriptor passed as inject supplies the
// events in place of real ones; the default -1 passes none.
core::Result<FileWatcher, WatchError> watch(const fs::path& file, ReloadLog& log, int inject = -1) {
  FileWatcher::Options o;
  o.file = file;
  o.thread_name = "test-watch";
  o.on_change = log.on_change();
  o.on_errors = log.on_errors();
  o.injected_events_fd = inject;
  return FileWatcher::start(std::move(o));
}

// Once the watcher has reloaded, nothing more may follow: a quiet spell well past the debounce
// time shows that no further reload was pending.
void settle() { std::this_thread::sleep_for(kWatchDebounce * 2); }

TEST_F(WatcherTest, QuickWritesGiveOneReloadOfTheFinalContent) {
  auto path = dir_ / "config.toml";
  write_file(path, retention_doc(1));
  ReloadLog log;
  auto w = watch(path, log);
  ASSERT_TRUE(w);
  // Makes 39 writes in a row, with days 2 to 40. One reload with 40 is expected: the earlier
  // versions must be neither read nor queued.
  for (int i = 2; i <= 40; ++i) write_file(path, retention_doc(i));
  ASSERT_TRUE(eventually([&] { return log.count() >= 1; }));
  settle();
  w->stop();
  EXPECT_EQ(log.reads(), std::vector<std::string>{retention_doc(40)});
}

// A slow in-place write (pieces with pauses shorter than the debounce time, as `scp` or `cat >`
// make) is loaded once, whole, never half-written.
TEST_F(WatcherTest, SlowWriterGivesOneReloadOfTheWholeFile) {
  auto path = dir_ / "caps.toml";
  write_file(path, "");
  ReloadLog log;
  auto w = watch(path, log);
  ASSERT_TRUE(w);
  std::string whole;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Ten pieces with a sixth of the debounce time between them take about 1.7 debounce times in
    // all. A timer that ran from the first event without being restarted would fire partway
    // through and read an incomplete file.
    for (int i = 0; i < 10; ++i) {
      const std::string piece = "[[cap]]\nid = \"c" + std::to_string(i) + "\"\n";
      // The flush sends each piece to the file at once. Without it the stream could hold the small
      // pieces back and write them together on closing.
      out << piece << std::flush;
      whole += piece;
      std::this_thread::sleep_for(kWatchDebounce / 6);
    }
  }
  ASSERT_TRUE(eventually([&] { return log.count() >= 1; }));
  settle();
  w->stop();
  EXPECT_EQ(log.reads(), std::vector<std::string>{whole});
}

// A writer that never pauses still gets a reload within the longest delay.
TEST_F(WatcherTest, WriterThatNeverPausesStillGetsReloads) {
  auto path = dir_ / "caps.toml";
  write_file(path, "");
  ReloadLog log;
  auto w = watch(path, log);
  ASSERT_TRUE(w);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Twice the longest delay leaves room for a slow machine and still ends the loop if no reload
  // ever comes.
  const auto end = std::chrono::steady_clock::now() + 2 * kWatchMaxDelay;
  while (log.count() == 0 && std::chrono::steady_clock::now() < end) {
    out << "# still writing\n" << std::flush;
    // Each pause is well under the debounce time, so the quiet period never completes and only the
    // longest delay can bring about the reload.
    std::this_thread::sleep_for(kWatchDebounce / 6);
  }
  EXPECT_GE(log.count(), 1u);  // while the writes went on
}

// Writes in place are seen on whichever file the path names now, though the writer keeps the
// file open (no close event): the file there at start, one created later, one renamed over it.
TEST_F(WatcherTest, WritesInPlaceSeenWhateverFileThePathNames) {
  enum class Origin { kThereAtStart, kCreatedLater, kRenamedOver };
  for (Origin origin : {Origin::kThereAtStart, Origin::kCreatedLater, Origin::kRenamedOver}) {
    // Adds the origin's number to a failure message, since all three cases run through the same
    // lines.
    SCOPED_TRACE(static_cast<int>(origin));
    auto path = dir_ / "caps.toml";
    // Clears the file of the previous round; on the first round there is nothing to remove, which
    // is no error.
    fs::remove(path);
    // The first and third cases have a file in place before the watcher starts; the second starts
    // with the name unused.
    if (origin != Origin::kCreatedLater) write_file(path, "");
    ReloadLog log;
    auto w = watch(path, log);
    ASSERT_TRUE(w);
    if (origin == Origin::kCreatedLater) write_file(path, "");
    if (origin == Origin::kRenamedOver) {
      write_file(dir_ / "caps.toml.tmp", "");
      fs::rename(dir_ / "caps.toml.tmp", path);
    }
    // Creating or renaming causes a reload of its own. It is waited for and left to settle, so
    // that it can't be mistaken for the one the write below must cause.
    if (origin != Origin::kThereAtStart) {
      ASSERT_TRUE(eventually([&] { return log.count() >= 1; }));
      settle();
    }
    const std::size_t before = log.count();
    // Opened for append and kept open after the flush, so the write itself has to be noticed.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "# written in place\n" << std::flush;
    ASSERT_TRUE(eventually([&] { return log.count() > before; }));
    // The file was empty until now, so the last read holds just this line.
    EXPECT_EQ(log.reads().back(), "# written in place\n");
    out.close();
    w->stop();
  }
}

// Events were dropped by the notifier: the file may have changed, so it is reloaded.
TEST_F(WatcherTest, QueueOverflowReloads) {
  auto path = dir_ / "config.toml";
  write_file(path, retention_doc(3));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ReloadLog log;
  auto w = watch(path, log, fds[0]);
  ASSERT_TRUE(w);
  // A made-up event with no file name. The watch descriptor -1 is what inotify gives for an
  // overflow, as it belongs to no single watch.
  inotify_event overflow{};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  ASSERT_EQ(::write(fds[1], &overflow, sizeof overflow), static_cast<ssize_t>(sizeof overflow));
  ASSERT_TRUE(eventually([&] { return log.count() >= 1; }));
  // The watcher's thread is ended before the pipe is closed, so it can't read from a closed
  // descriptor.
  w->stop();
  ::close(fds[0]);
  ::close(fds[1]);
  // The file never changed; the overflow alone caused the read, and it was reported as an error
  // too.
  EXPECT_EQ(log.reads(), std::vector<std::string>{retention_doc(3)});
  EXPECT_EQ(log.errors(), std::vector<std::string>{"event queue overflow"});
}

// The directory removed and created again: the watch is armed again, with a log line, and the
// file is reloaded; later changes are seen too.
TEST_F(WatcherTest, LostWatchIsArmedAgainWhenTheDirectoryReturns) {
  const fs::path sub = root_ / "data";
  fs::create_directories(sub);
  const fs::path path = sub / "config.toml";
  write_file(path, retention_doc(1));
  // Resolved now, as canonical() needs the directory to exist and it is removed below. Both log
  // lines are expected to carry this form.
  const std::string canon = fs::canonical(sub).string();
  ReloadLog log;
  auto w = watch(path, log);
  ASSERT_TRUE(w);

  fs::remove_all(sub);
  // Waits until the loss has been noticed. Otherwise the directory could be back before the
  // watcher had reacted, and the test would not cover the return.
  ASSERT_TRUE(logs_.sink().wait_for([&](const LogLine& l) {
    return l.level == spdlog::level::warn &&
           l.message == "watch of \"" + canon + "\" lost; watching it again once it exists";
  }));
  fs::create_directories(sub);
  write_file(path, retention_doc(2));
  EXPECT_TRUE(logs_.sink().wait_for([&](const LogLine& l) {
    return l.level == spdlog::level::info && l.message == "watching \"" + canon + "\" again";
  }));
  // Looks at the last text rather than the count: a read made while the file was missing would
  // record an empty string and count as a reload.
  ASSERT_TRUE(eventually([&] {
    auto r = log.reads();
    return !r.empty() && r.back() == retention_doc(2);
  }));
  // A second write checks that the new watch really delivers events, beyond the one reload made
  // when the directory came back.
  write_file(path, retention_doc(3));
  EXPECT_TRUE(eventually([&] {
    auto r = log.reads();
    return !r.empty() && r.back() == retention_doc(3);
  }));
}

TEST_F(WatcherTest, SnapshotTakenBeforeSwapKeepsOldValues) {
  ConfigHandle handle(Config::defaults());
  // A copy of a handle shares its state, so the swap made through the copy shows in the original.
  ConfigHandle clone = handle;
  auto before = handle.load();
  Config next = Config::defaults();
  next.retention.spend_events_keep_days = 9;
  clone.swap(next);
  // 365 is the default. The old snapshot stays whole and unchanged for whoever holds it, even
  // after the swap.
  EXPECT_EQ(before->retention.spend_events_keep_days, 365u);
  EXPECT_EQ(handle.load()->retention.spend_events_keep_days, 9u);
}

TEST_F(WatcherTest, StartFailuresAndStop) {
  PricingHandle prices(PricingTable{});
  // A missing file is accepted at start but a missing directory is not, since the directory is
  // what must exist to be watched.
  auto no_dir = PricingWatcher::start(root_ / "missing" / "pricing.toml", prices);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().code, std::errc::no_such_file_or_directory);

  // A path that ends in ".." names a directory, not a file in one, so start refuses it.
  auto not_a_name = FileWatcher::start({root_ / "..", "t", {}, {}});
  EXPECT_FALSE(not_a_name);

  // Stop ends the thread promptly even with a reload pending, and twice is harmless.
  std::atomic<int> reloads{0};
  // With a wait of one hour the reload is certain to be still pending when stop() is called.
  auto w = FileWatcher::start(
      {root_ / "f", "t", [&](const fs::path&) { ++reloads; }, {}, std::chrono::hours(1)});
  ASSERT_TRUE(w);
  write_file(root_ / "f", "x");
  w->stop();
  w->stop();
  // Stopping drops the pending reload instead of running it on the way out.
  EXPECT_EQ(reloads.load(), 0);
}

TEST_F(WatcherTest, ThreadNameCutToFit) {
  // Both names are cut to 15 bytes: "quillbeck-" takes 10, which leaves 5 for "confi" or "prici".
  EXPECT_EQ(thread_name_fit(kConfigWatchThread), "quillbeck-confi");
  EXPECT_EQ(thread_name_fit(kPricingWatchThread), "quillbeck-prici");
  EXPECT_EQ(thread_name_fit("short"), "short");

  std::string seen;
  std::atomic<bool> done{false};
  auto w = FileWatcher::start({root_ / "f",
                               std::string(kConfigWatchThread),
                               [&](const fs::path&) {
                                 // The name is read inside the callback because pthread_self()
                                 // must be the watcher's thread, not the test's.
                                 char name[32] = {};
                                 pthread_getname_np(pthread_self(), name, sizeof name);
                                 seen = name;
                                 // Set after the name is stored; the test waits for this flag, so
                                 // it sees the finished text.
                                 done = true;
                               },
                               {},
                               10ms});
  ASSERT_TRUE(w);
  write_file(root_ / "f", "x");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  w->stop();
  EXPECT_EQ(seen, "quillbeck-confi");
}

TEST_F(WatcherTest, NotifierErrorsAreLogged) {
  // The directory has to exist for the start to succeed; its removal is what the test is about.
  fs::create_directories(root_ / "gone");
  PricingHandle prices(PricingTable{});
  auto w = PricingWatcher::start(root_ / "gone" / "pricing.toml", prices);
  ASSERT_TRUE(w);
  fs::remove_all(root_ / "gone");  // the watch ends: reported, not a reload
  EXPECT_TRUE(logs_.sink().wait_for([](const LogLine& l) {
    // Only the start of the line is compared. The bracket and quote come from the error being
    // printed as one entry of a quoted list.
    return line_starts(l, spdlog::level::err, "pricing watcher errors: [\"watch removed: ");
  }));
}

}  // namespace
}  // namespace quillbeck::config
