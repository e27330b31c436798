// The daemon executable seen from outside: command line, data directory, single-instance lock,
// error report, signals and the log line format.
#include "e2e/daemon_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>

namespace quillbeck::e2e {
namespace {

// Gives each test a fresh root that is the working directory of its daemons, with an empty home
// below it. Daemons are locals of the test body, so they are gone before `root_` is removed.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    fs::create_directories(home_);
  }

  // The environment of a plain start: HOME, colourless output, and a loopback address of its
  // own for the panel and proxy listeners, so that daemons of this test, and of runs beside it,
  // never compete for the default ports.
  Env base_env() const {
    // Drawn anew on each call, so two daemons in one test get separate addresses in all but a rare
    // draw, while the panel and proxy of one daemon share theirs.
    const std::string addr = own_loopback_address();
    return {{"HOME", home_.string()},
            {"NO_COLOR", "1"},
            {"QUILLBECK_PANEL_BIND", addr},
            {"QUILLBECK_PROXY_BIND", addr}};
  }

  static std::string own_loopback_address() {
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    return "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
           std::to_string(octet(rng));
  }

  // Starts a daemon and waits until it is serving; fails the test otherwise.
  std::unique_ptr<DaemonProcess> start_serving(const std::vector<std::string>& args, const Env& env,
                                               const std::string& tag = "d") {
    auto d = std::make_unique<DaemonProcess>(root_.path(), args, env, tag);
    // A fatal assertion cannot be used in a function that returns a value, so a failed start is
    // recorded and the caller still receives the object.
    EXPECT_TRUE(d->wait_signal_handlers()) << "stdout:\n" << d->out() << "stderr:\n" << d->err();
    return d;
  }

  // Stops a serving daemon with `signo` and expects an orderly exit.
  void stop(DaemonProcess& d, int signo = SIGTERM) {
    d.send(signo);
    // wait_exit gives nullopt for a death by signal or a timeout, which does not equal 0, so both
    // fail here as a nonzero status does.
    EXPECT_EQ(d.wait_exit(), 0) << "stderr:\n" << d.err();
  }

  TempDir root_;
  fs::path home_;
};

TEST_F(DaemonTest, HelpAndVersionTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out_part;
  };
  const Case cases[] = {
      {{"--version"}, "0.1.1\n"},
      {{"-V"}, "0.1.1\n"},
      {{"--help"}, "--config-dir"},
      {{"-h"}, "--log-level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The tag is the same for every case, so each start truncates the previous output; that
    // process has already ended by then.
    DaemonProcess d(root_.path(), c.args, base_env());
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.out().find(c.out_part), std::string::npos) << d.out();
    EXPECT_EQ(d.err(), "");
    // SetUp leaves the home empty, so a data directory here could only come from the run just
    // made.
    EXPECT_FALSE(fs::exists(home_ / ".quillbeck"));
  }
  DaemonProcess v(root_.path(), {"--version"}, base_env());
  EXPECT_EQ(v.wait_exit(), 0);
  // The loop looks for a substring; this checks that the version is the entire output.
  EXPECT_EQ(v.out(), "0.1.1\n");
}

TEST_F(DaemonTest, CommandLineErrorsExitTwoWithTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  // Covers an unknown option, two options that lack their value, and a positional argument. The
  // message has to name the offending word and include the usage text.
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--config-dir"}, "--config-dir"},
      {{"--log-level"}, "--log-level"},
      {{"stray"}, "stray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    DaemonProcess d(root_.path(), c.args, base_env());
    EXPECT_EQ(d.wait_exit(), 2);
    EXPECT_EQ(d.out(), "");
    EXPECT_NE(d.err().find(c.message_part), std::string::npos) << d.err();
    EXPECT_NE(d.err().find("Usage"), std::string::npos) << d.err();
    EXPECT_FALSE(fs::exists(home_ / ".quillbeck"));
  }
}

TEST_F(DaemonTest, ChoosesAndCreatesTheDataDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> env_dir;
    std::vector<std::string> args;
    fs::path expected;  // relative paths are under home_
  };
  const fs::path abs = root_.path() / "abs";
  // The relative expectations resolve under the home, so "~/data" must end up in `home_`/data.
  // Each case uses a directory of its own, so none finds one created by an earlier case.
  const Case cases[] = {
      {"default", std::nullopt, {}, ".quillbeck"},
      {"environment", (abs / "env").string(), {}, abs / "env"},
      {"option beats environment",
       (abs / "env2").string(),
       {"--config-dir", (abs / "opt").string()},
       abs / "opt"},
      {"tilde slash", std::nullopt, {"--config-dir", "~/data"}, "data"},
      {"tilde in environment", "~/from-env", {}, "from-env"},
      {"missing parents", std::nullopt, {"--config-dir", (abs / "a/b/c").string()}, abs / "a/b/c"},
      // Not expanded: relative to the working directory.
      {"tilde user", std::nullopt, {"--config-dir", "~nobody/x"}, root_.path() / "~nobody/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = base_env();
    // A case without a value leaves QUILLBECK_DIR out of the child's environment altogether, which
    // is different from setting it empty.
    if (c.env_dir) env["QUILLBECK_DIR"] = *c.env_dir;
    const fs::path dir = c.expected.is_absolute() ? c.expected : home_ / c.expected;
    auto d = start_serving(c.args, env, c.name);
    const fs::path pid_file = dir / "quillbeck.pid";
    // Serving is judged by the signal handlers, which says nothing about the pid file, so its
    // content is polled. The comparison is exact: digits only, with no newline.
    EXPECT_TRUE(eventually([&] { return read_file(pid_file) == std::to_string(d->pid()); }))
        << read_file(pid_file);
    stop(*d);
    // The pid file outlives the daemon.
    EXPECT_EQ(read_file(pid_file), std::to_string(d->pid()));
    // The directory is its owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // those fails as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// An existing data directory keeps its mode, with a warning when others can enter it; what
// interrupted writes of an earlier run left there is removed at start, and nothing else.
TEST_F(DaemonTest, ExistingDataDirectoryIsWarnedAboutAndCleared) {
  const fs::path dir = root_.path() / "data";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // No process has an id above the kernel's maximum.
  unsigned long pid_max = 4194304;
  // If the file cannot be opened, the extraction leaves the preset value in place.
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  char leftover[64];
  // The pid is written in hexadecimal: with a maximum of 4194304 the name ends in "-400001-0". As
  // no process can have that id, the file cannot be taken for a live writer's.
  std::snprintf(leftover, sizeof leftover, ".tmp-18c2e5a1b2c3d4e5-%lx-0", pid_max + 1);
  write_file(dir / leftover, "half a config");
  // Shares the ".tmp-" prefix but not the rest of the pattern, so it shows that the clearing does
  // not go by prefix alone.
  write_file(dir / ".tmp-notes", "kept");
  auto d = start_serving({"--config-dir", dir.string()}, base_env());
  EXPECT_FALSE(fs::exists(dir / leftover));
  EXPECT_TRUE(fs::exists(dir / ".tmp-notes"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  stop(*d);
  // The log is read after the stop, when the daemon can no longer be adding to it.
  EXPECT_NE(d->out().find("can be entered by its group or others (mode 0755)"), std::string::npos)
      << d->out();
  EXPECT_NE(d->out().find("removed what interrupted writes left in " + dir.string() + ": " +
                          leftover),
            std::string::npos)
      << d->out();
}

TEST_F(DaemonTest, StalePidFileIsReplacedByExactlyTheNewPid) {
  const fs::path dir = root_.path() / "data";
  fs::create_directories(dir);
  // This is longer than any pid, so overwriting without truncating would leave a tail behind the
  // new number and the exact comparison would fail.
  write_file(dir / "quillbeck.pid", "4000000000 and then some\n\n");
  auto d = start_serving({"--config-dir", dir.string()}, base_env());
  EXPECT_TRUE(
      eventually([&] { return read_file(dir / "quillbeck.pid") == std::to_string(d->pid()); }));
  stop(*d);
}

TEST_F(DaemonTest, StartUpErrorsPrintTheReportAndExitOne) {
  // Two kinds of obstacle: a regular file where a directory is needed, both as the last component
  // and as a parent (ENOTDIR), and a directory in the place of the pid file (EISDIR).
  const fs::path file = root_.path() / "plain-file";
  write_file(file, "x");
  const fs::path pid_is_dir = root_.path() / "pid-is-dir";
  fs::create_directories(pid_is_dir / "quillbeck.pid");
  struct Case {
    fs::path dir;
    std::string expected;
  };
  const Case cases[] = {
      {file, "Error: create config dir " + file.string() + "\n\nCaused by:\n    " +
                 std::strerror(ENOTDIR) + "\n"},
      {file / "sub", "Error: create config dir " + (file / "sub").string() +
                         "\n\nCaused by:\n    " + std::strerror(ENOTDIR) + "\n"},
      {pid_is_dir, "Error: lock " + pid_is_dir.string() + "/quillbeck.pid\n\nCaused by:\n    " +
                       std::strerror(EISDIR) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    DaemonProcess d(root_.path(), {"--config-dir", c.dir.string()}, base_env());
    EXPECT_EQ(d.wait_exit(), 1);
    // Compares the whole of standard error, so an extra line or a missing final newline fails too.
    EXPECT_EQ(d.err(), c.expected);
  }
}

TEST_F(DaemonTest, SecondInstanceReportsTheFirstAndExitsZero) {
  const fs::path dir = root_.path() / "data";
  auto first = start_serving({"--config-dir", dir.string()}, base_env(), "first");
  const std::string first_pid = std::to_string(first->pid());
  // The second instance reports the pid it finds in this file, so the first must have written it
  // before the second starts.
  ASSERT_TRUE(eventually([&] { return read_file(dir / "quillbeck.pid") == first_pid; }));

  // base_env draws another address for this one, so what stops it is the shared directory and not
  // a port already in use.
  DaemonProcess second(root_.path(), {"--config-dir", dir.string()}, base_env(), "second");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.err(), "quillbeck-daemon already running (pid " + first_pid + ")\n");
  EXPECT_EQ(second.out(), "");  // nothing is logged
  // The instance that gives way must leave the running daemon's pid in the file.
  EXPECT_EQ(read_file(dir / "quillbeck.pid"), first_pid);

  // A daemon on another directory is not excluded.
  auto other =
      start_serving({"--config-dir", (root_.path() / "other").string()}, base_env(), "other");
  stop(*other);
  stop(*first);
}

TEST_F(DaemonTest, AlreadyRunningMessageShowsWhatThePidFileHolds) {
  const fs::path dir = root_.path() / "data";
  fs::create_directories(dir);
  struct Case {
    std::string content;
    std::string expected;
  };
  // Surrounding blanks and a leading plus sign are accepted and the number is printed plain, so
  // "+7" shows as 7. Content that is no number leaves out the parenthesis but does not change the
  // exit status.
  const Case cases[] = {
      {"  4242 \n", "quillbeck-daemon already running (pid 4242)\n"},
      {"+7", "quillbeck-daemon already running (pid 7)\n"},
      {"abc", "quillbeck-daemon already running\n"},
      {"", "quillbeck-daemon already running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir / "quillbeck.pid", c.content);
    // Hold the lock as another instance would.
    int fd = ::open((dir / "quillbeck.pid").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock belongs to this open file description, so the daemon's own open of the file
    // conflicts with it. LOCK_NB makes a lock still held from elsewhere fail the test at once
    // instead of blocking it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    DaemonProcess d(root_.path(), {"--config-dir", dir.string()}, base_env());
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.err(), c.expected);
    // Even unusable content has to stay as it was, since the file belongs to the holder of the
    // lock.
    EXPECT_EQ(read_file(dir / "quillbeck.pid"), c.content);
    ::close(fd);
  }
}

TEST_F(DaemonTest, TerminationSignalsShutDownInOrder) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    std::regex received;  // the one "received" line expected
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}, std::regex("SIGTERM received")},
      {"SIGINT", {SIGINT}, std::regex("SIGINT received")},
      // Sent together, the two may reach the process in either order; the first one shuts it
      // down and the other is absorbed: one line, one shutdown, status 0.
      {"SIGINT and SIGTERM", {SIGINT, SIGTERM}, std::regex("SIG(INT|TERM) received")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one data directory. That works because wait_exit has seen the previous
    // daemon end, so its lock is released.
    auto d = start_serving({"--config-dir", (root_.path() / "data").string()}, base_env(), c.name);
    for (int s : c.signals) d->send(s);
    EXPECT_EQ(d->wait_exit(), 0) << d->err();
    const std::string out = d->out();
    int received = 0;
    // Counts the word anywhere in the log, so a second signal that is logged, or any other line
    // containing it, makes the count wrong.
    for (size_t at = out.find("received"); at != std::string::npos;
         at = out.find("received", at + 1)) {
      ++received;
    }
    EXPECT_EQ(received, 1) << out;
    EXPECT_TRUE(std::regex_search(out, c.received)) << out;
    EXPECT_NE(out.find("shutdown initiated; draining"), std::string::npos) << out;
    EXPECT_EQ(d->err(), "");
  }
}

TEST_F(DaemonTest, LogLineFormat) {
  auto d = start_serving({"--config-dir", (root_.path() / "data").string()}, base_env());
  stop(*d);
  const std::string out = d->out();
  // Every line: time, level right-aligned in five columns, target, message.
  const std::regex any_line(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  ?(TRACE|DEBUG|INFO|WARN|ERROR) )"
      R"(quillbeck_[a-z_]+(::[a-z_]+)*: [^\n]+\n)+)");
  // regex_match has to consume the entire output, so a single line in another form fails.
  // Five-letter levels follow one space and four-letter ones two, as in "Z  INFO"; the pattern
  // allows either spacing for any level.
  EXPECT_TRUE(std::regex_match(out, any_line)) << out;
  // The shutdown ends the output; the SDK socket's listener reports its own stop.
  const std::regex last_lines(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  INFO quillbeck_daemon::shutdown: SIGTERM received\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  INFO quillbeck_daemon::wire: shutdown initiated; draining\n)"
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z  INFO quillbeck_sdk_api: sdk_api UDS shutdown requested\n)?$)");
  // The first two lines must be adjacent and in this order. The third is optional, so the test
  // does not depend on the listener's line being there.
  EXPECT_TRUE(std::regex_search(out, last_lines)) << out;
}

TEST_F(DaemonTest, LogFilterAndColour) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Three states matter: a non-empty value turns colour off, while an empty value and an unset
    // variable both leave it on.
    std::optional<std::string> no_color;
    bool shutdown_line, wire_line, colour;
  };
  // The two lines looked for have different targets, quillbeck_daemon::shutdown and
  // quillbeck_daemon::wire, which lets a filter separate them. With
  // "quillbeck_daemon::wire=off,info" the signal line stays and the draining line disappears; with
  // only "quillbeck_daemon::wire=info" it is the other way round.
  const Case cases[] = {
      {"default level", {}, "1", true, true, false},
      {"warn hides info", {"--log-level", "warn"}, "1", false, false, false},
      {"invalid filter means info", {"--log-level", "verbose"}, "1", true, true, false},
      {"per-target directive",
       {"--log-level", "quillbeck_daemon::wire=off,info"},
       "1",
       true,
       false,
       false},
      {"only one target", {"--log-level", "quillbeck_daemon::wire=info"}, "1", false, true, false},
      {"NO_COLOR empty still colours", {}, "", true, true, true},
      {"NO_COLOR unset colours", {}, std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = base_env();
    // base_env sets the variable to "1", so it has to go first or the unset case would never be
    // tried.
    env.erase("NO_COLOR");
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    std::vector<std::string> args{"--config-dir", (root_.path() / "data").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto d = start_serving(args, env, c.name);
    stop(*d);
    const std::string out = d->out();
    // Compares presence with the expectation, so an unwanted line fails just as a missing one
    // does. In the coloured cases the phrase must also be unbroken by escape sequences.
    EXPECT_EQ(out.find("SIGTERM received") != std::string::npos, c.shutdown_line) << out;
    EXPECT_EQ(out.find("shutdown initiated; draining") != std::string::npos, c.wire_line) << out;
    // The escape character followed by a bracket starts a terminal colour sequence; finding one
    // anywhere counts as coloured output.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << out;
  }
}

}  // namespace
}  // namespace quillbeck::e2e
