/*
 * Starts helper commands and a daemon as child processes for the load tests, and learns about them
 * from the outside: through the files they write, the sqlite3 shell, curl and /proc. Helpers are
 * forked through a shell with their output sent to a file, which is then polled for a port, a
 * count or a summary. A daemon must be started before it is asked whether it is ready, stopped or
 * killed; its directory outlives each process, so a later start finds the same data.
 */
#include "e2e/load_support.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace quillbeck::e2e {

std::string load_script(const std::string& script, const std::string& args) {
  return std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR + "/load/" + script + " " + args;
}

// The whole value must be a positive number: "200" gives 200, while "200x", "0" and "-5" give the
// fallback.
long env_size(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

// An error other than "nothing to read yet", such as a reset, counts as closed. Unread bytes hide
// a close, since the peek then returns 1.
bool closed_by_peer(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

unsigned long raise_own_nofile() {
  struct rlimit r {};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  // Read back from the kernel, so a refused raise reports the limit that still holds.
  return static_cast<unsigned long>(r.rlim_cur);
}

namespace {

pid_t spawn_shell(const std::string& cmd, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that a kill reaches node and its shell alike
    // `exec` replaces the shell with the command, so the pid returned is the command's own and
    // waiting on it sees that command end.
    const std::string full = "exec " + cmd + " > '" + out.string() + "' 2>&1";
    ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void end_group(pid_t pid) {
  // After a failed fork pid is -1, and its negation would signal process 1; 0 would signal the
  // test's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

LoadProvider::LoadProvider(const fs::path& dir, int chunks, int delay_ms) : dir_(dir) {
  pid_ = spawn_shell(load_script("provider.mjs", std::to_string(chunks) + " " +
                                                     std::to_string(delay_ms) + " " + dir.string()),
                     dir / "provider.out");
}

LoadProvider::~LoadProvider() { end_group(pid_); }

std::string LoadProvider::base() const {
  std::string port;
  eventually([&] {
    const std::string out = read_file(dir_ / "provider.out");
    const auto at = out.find("port ");
    // The newline shows that the port was written in full; without it a half-written number could
    // be taken.
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    port = out.substr(at + 5, out.find('\n', at) - at - 5);
    return true;
  });
  return port.empty() ? std::string() : "http://127.0.0.1:" + port;
}

long LoadProvider::seen() const {
  const std::string s = read_file(dir_ / "seen");
  return s.empty() ? 0 : std::strtol(s.c_str(), nullptr, 10);
}

Background::Background(const std::string& cmd, const fs::path& out)
    : pid_(spawn_shell(cmd, out)), out_(out) {}

Background::~Background() {
  if (!reaped_) end_group(pid_);
}

bool Background::wait(int seconds) {
  if (reaped_) return true;
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused, so the destructor must not signal it. The exit status
      // is dropped: true means ended, not succeeded.
      reaped_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

LoadDaemon::LoadDaemon(LoadDaemonOptions options)
    : options_(std::move(options)), data_(root_.path() / "data"), addr_(own_loopback_address()) {
  fs::create_directories(root_.path() / "home");
  fs::create_directories(data_);
  write_file(data_ / "config.toml", config_toml(options_.upstream, options_.replace));
  for (const auto& [name, text] : options_.files) write_file(data_ / name, text);
}

void LoadDaemon::start() {
  // The old process object is destroyed before the new one is built, as both use the same address
  // and directory.
  proc_.reset();
  proc_ = std::make_unique<DaemonProcess>(root_.path(),
                                          std::vector<std::string>{"--config-dir", data_.string()},
                                          Env{{"HOME", (root_.path() / "home").string()},
                                              {"NO_COLOR", "1"},
                                              {"QUILLBECK_PANEL_BIND", addr_},
                                              {"QUILLBECK_PROXY_BIND", addr_}},
                                          "daemon" + std::to_string(++starts_), options_.nofile);
}

bool LoadDaemon::ready() const {
  return proc_->wait_signal_handlers() &&
         eventually([&] { return proc_->out().find("proxy listening on") != std::string::npos; });
}

// The query sits inside double quotes on the command line, so it must use single quotes for its
// strings.
std::string LoadDaemon::sql(const std::string& query) const {
  return run_command("sqlite3 -cmd '.timeout 10000' " + (data_ / "quillbeck.db").string() + " \"" +
                     query + "\"");
}

std::optional<int> LoadDaemon::stop() {
  proc_->send(SIGTERM);
  return proc_->wait_exit();
}

void LoadDaemon::kill9() {
  proc_->send(SIGKILL);
  proc_->wait_exit();
}

ProcSample sample_process(pid_t pid) {
  ProcSample s;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::istringstream in(read_file(proc / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // A listing that fails midway leaves fds at -1 instead of a partial count.
  if (!ec) s.fds = n;
  return s;
}

std::string panel_csrf(const std::string& panel_base) {
  const std::string check = run_command("curl -s " + panel_base + "/api/auth/check");
  const auto at = check.find("\"csrf_token\":\"");
  if (at == std::string::npos) return {};
  // 14 is the length of the searched key with its opening quote; the token runs to the next quote.
  return check.substr(at + 14, check.find('"', at + 14) - at - 14);
}

}  // namespace quillbeck::e2e
