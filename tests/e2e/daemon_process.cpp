/*
 * Forks and executes the daemon binary, then observes it from outside: its output through files,
 * its state through /proc and waitpid, with waits built on one polling loop. A test constructs a
 * DaemonProcess, waits for its signal handlers, sends a signal and collects the exit status, in
 * that order, because a signal sent before the handlers exist kills the child by default action.
 * The `reaped_` flag ties wait_exit to the destructor, so that a collected pid is not signalled
 * there. The remaining helpers build config text, pick addresses and capture the output of shell
 * commands.
 */
#include "e2e/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillbeck::e2e {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qb_e2e.XXXXXX";
  // mkdtemp overwrites the X's in place, so `tmpl` has to be a writable array and holds the real
  // name afterwards.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would terminate the whole test program.
  fs::remove_all(path_, ec);
}

bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    if (cond()) return true;
    // The deadline is looked at only after a failed check, so `cond` runs at least once and a
    // change during the last sleep is still seen. A slow `cond` is not interrupted.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A file that cannot be opened reads as an empty string, so callers can poll for content before
// the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

DaemonProcess::DaemonProcess(const fs::path& cwd, const std::vector<std::string>& args,
                             const Env& env, const std::string& tag,
                             std::optional<unsigned long> nofile)
    : out_path_(cwd / (tag + ".stdout")), err_path_(cwd / (tag + ".stderr")) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_s{QB_DAEMON_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `argv_s`, so that vector must not grow or change from
  // here until execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // A sanitizer build's child reads the same sanitizer settings as the test (suppressions).
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    // A value set by the test in `env` wins over the inherited one, and a variable the runner
    // lacks stays unset in the child.
    if (value != nullptr && env.count(name) == 0) env_s.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Truncation means that a second process with the same tag in the same directory replaces the
  // earlier output. The paths are opened before the child changes directory, so a relative `cwd`
  // still resolves from the parent's.
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create output files");

  struct rlimit files {};
  if (nofile) {
    ::getrlimit(RLIMIT_NOFILE, &files);
    // A request above the hard limit is lowered to it: 4096 under a hard limit of 1024 sets both
    // limits to 1024.
    files.rlim_cur = std::min<rlim_t>(*nofile, files.rlim_max);
    files.rlim_max = files.rlim_cur;  // as `ulimit -n` does: the daemon cannot raise it
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    if (nofile) ::setrlimit(RLIMIT_NOFILE, &files);
    // A daemon started by a shell or a test runner must not inherit blocked or ignored signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive execve while the
    // originals close.
    if (::chdir(cwd.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the runner's exit handlers and its copied stdio
    // buffers, which exit would run and flush a second time; the parent sees status 127.
    _exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

DaemonProcess::~DaemonProcess() {
  // Once a child is reaped the kernel may give its pid to another process, so only an unreaped one
  // is killed here.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> DaemonProcess::wait_exit() {
  // The status can be collected once; a later call gets nullopt even if the first returned a
  // number.
  if (reaped_) return std::nullopt;
  int status = 0;
  bool ended = eventually([&] {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, waitpid returns 0 while the child still runs, so only its own pid counts as an
    // end.
    return r == pid_;
  });
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return std::nullopt;
  }
  reaped_ = true;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool DaemonProcess::wait_signal_handlers() {
  const fs::path status_path = "/proc/" + std::to_string(pid_) + "/status";
  // In the kernel's mask, signal n is bit n-1: SIGTERM (15) gives 0x4000 and SIGINT (2) gives 0x2,
  // so `want` is 0x4002.
  const unsigned long long want = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  bool ready = false;
  bool settled = eventually([&] {
    std::istringstream in(read_file(status_path));
    std::string line;
    while (std::getline(in, line)) {
      // A child that died early stays a zombie until reaped. Ending the poll here, with `ready`
      // still false, reports that at once instead of after kPatience.
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return true;
      if (line.rfind("SigCgt:", 0) == 0) {
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        ready = (mask & want) == want;
        return ready;
      }
    }
    return true;  // the process is gone
  });
  return settled && ready;
}

void DaemonProcess::send(int signo) const { ::kill(pid_, signo); }

std::string DaemonProcess::out() const { return read_file(out_path_); }
std::string DaemonProcess::err() const { return read_file(err_path_); }

std::string config_toml(const std::string& upstream,
                        const std::map<std::string, std::string>& replace,
                        const std::string& extra) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"daemon", "data_dir = \"unused\"\nlog_level = \"info\"\n"},
      {"listeners.panel",
       "bind = \"127.0.0.1\"\nport = 4747\nauth_mode = \"auto\"\ncsrf_ttl_secs = 3600\n"},
      {"listeners.proxy", "bind = \"127.0.0.1\"\nport = 4748\n"},
      {"listeners.sdk_uds", "path = \"quillbeck.sock\"\nmode = \"0600\"\n"},
      {"listeners.mcp_stdio", "enabled = false\n"},
      {"listeners.mcp_http", "enabled = false\nbind = \"127.0.0.1\"\nport = 4749\n"},
      {"providers.openai",
       "upstream_base = \"" + upstream + "\"\nestimated_output_tokens_default = 512\n"},
      {"providers.anthropic",
       "upstream_base = \"" + upstream +
           "\"\nestimated_output_tokens_default = 1024\nusage_base = \"http://127.0.0.1:9\"\n"},
      {"providers.stripe",
       "api_base = \"" + upstream + "\"\nwebhook_path = \"/webhooks/stripe\"\n"},
      {"fail_open",
       "proxy_on_policy_unavailable = true\nproxy_on_audit_unavailable = true\n"
       "sdk_on_daemon_unavailable = true\nmcp_on_policy_unavailable = false\n"
       "stripe_webhook_on_policy_unavailable = false\n"},
      {"reconciliation", "interval_secs = 3600\nestimate_drift_alert_pct = 15\n"},
      {"retention", "spend_events_keep_days = 365\n"},
  };
  std::string out;
  for (const auto& [name, body] : tables) {
    // The key is the full table name, such as "listeners.proxy"; a name not listed above has no
    // effect. Since `extra` follows the last table, bare keys at its start would belong to
    // [retention].
    auto it = replace.find(name);
    out += "[" + name + "]\n" + (it != replace.end() ? it->second : body) + "\n";
  }
  return out + extra;
}

std::string own_loopback_address() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
         std::to_string(octet(rng));
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Appending by count keeps NUL bytes. The command's exit status is dropped, so callers judge by
  // the output alone.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

PublishedClients run_published_clients(const std::string& host_port) {
  PublishedClients r;
  r.out = run_command(std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                      "/proxy/sdk_call.mjs http://" + host_port + " e2e-bot stream 2>&1");
  for (const char* sdk : {"openai", "anthropic", "openai-stream", "anthropic-stream"}) {
    // The closing quote is part of the key, so "openai" does not match the line of
    // "openai-stream".
    const std::string key = std::string("\"sdk\":\"") + sdk + "\"";
    const auto at = r.out.find(key);
    // The kept text starts at the key, not at the start of its line. Without a final newline the
    // count is oversized and substr stops at the end of the output.
    r.lines[sdk] = at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
  }
  return r;
}

}  // namespace quillbeck::e2e
