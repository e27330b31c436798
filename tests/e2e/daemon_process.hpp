#pragma once
// Starts the real daemon binary as a child process for end-to-end tests: a temporary root with
// a home directory, a clean environment (HOME, and only the variables a test sets), standard
// output and error captured in files, and waits on conditions rather than on time.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillbeck::e2e {

namespace fs = std::filesystem;

// How long any wait may take before the test gives up; generous, never part of an assertion.
inline constexpr std::chrono::seconds kPatience{30};

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The environment of a child: variable name to value. A variable absent from the map is unset.
using Env = std::map<std::string, std::string>;

class DaemonProcess {
 public:
  // Starts the daemon with `args` in working directory `cwd`; its standard output and error go
  // to files named by `tag` under `cwd`.
  // A `nofile` limit, when given, becomes the child's RLIMIT_NOFILE (soft and hard, as far as
  // the hard limit allows).
  DaemonProcess(const fs::path& cwd, const std::vector<std::string>& args, const Env& env,
                const std::string& tag = "daemon", std::optional<unsigned long> nofile = {});
  // Kills the child if it is still running.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the process to end and returns its exit status; nullopt when it was killed by a
  // signal or did not end in time (it is then killed).
  std::optional<int> wait_exit();
  // True once the process catches both SIGTERM and SIGINT (its signal task is running).
  bool wait_signal_handlers();
  void send(int signo) const;

  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path out_path_, err_path_;
};

// Polls `cond` until it holds or kPatience has passed; returns its last value.
bool eventually(const std::function<bool()>& cond);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// A complete config.toml for a test daemon: every listener on loopback at its default port, the
// MCP and metrics listeners off, both providers and the payment processor at `upstream` (a closed
// loopback port unless a test runs a mock there), Anthropic's token counting at a closed loopback
// port (so estimates take the byte rule), reconciliation hourly. `extra` is appended;
// TOML refuses a table defined twice, so a test that changes one of these tables passes it in
// `replace` (table name to its whole body).
std::string config_toml(const std::string& upstream = "http://127.0.0.1:9",
                        const std::map<std::string, std::string>& replace = {},
                        const std::string& extra = "");

// A loopback address of its own (127.x.y.z) for one daemon's panel and proxy, so tests running
// side by side never compete for the default ports.
std::string own_loopback_address();

// The output of a shell command (standard output only), run to its end.
std::string run_command(const std::string& cmd);

// Runs the published OpenAI and Anthropic clients (tests/peers/proxy/sdk_call.mjs) against the
// proxy at `host_port`, whole and streamed, and gives each client's result line ("openai",
// "anthropic", "openai-stream", "anthropic-stream"; empty when it printed none) and the whole
// output.
struct PublishedClients {
  std::map<std::string, std::string> lines;
  std::string out;
};
PublishedClients run_published_clients(const std::string& host_port);

}  // namespace quillbeck::e2e
