#pragma once
// What the load, crash and resource tests share: the loopback provider of tests/peers/load, a
// daemon on a data directory that survives its process (for a restart after a kill), the sizes
// a manual run may raise through environment variables, and samples of a process's resident
// memory and open descriptors.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/daemon_process.hpp"

namespace quillbeck::e2e {

// The command that runs tests/peers/load/<script> with node.
std::string load_script(const std::string& script, const std::string& args);

// A number from the environment variable `name`, or `fallback` when it is unset or not a number.
long env_size(const char* name, long fallback);

// Whether the peer has closed the connection on `fd` (looks without blocking or consuming).
bool closed_by_peer(int fd);

// Raises this process's RLIMIT_NOFILE to its hard limit; returns the soft limit now in force.
unsigned long raise_own_nofile();

// The load provider (provider.mjs), run in the background and killed on destruction.
class LoadProvider {
 public:
  LoadProvider(const fs::path& dir, int chunks, int delay_ms);
  ~LoadProvider();
  LoadProvider(const LoadProvider&) = delete;
  LoadProvider& operator=(const LoadProvider&) = delete;

  // Its base address once it listens; empty when it never does.
  std::string base() const;
  // How many requests it has taken so far.
  long seen() const;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// A background command whose standard output goes to a file; killed on destruction when it is
// still running.
class Background {
 public:
  Background(const std::string& cmd, const fs::path& out);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits (up to `seconds`) for the command to end; true when it did.
  bool wait(int seconds);
  std::string out() const { return read_file(out_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path out_;
};

struct LoadDaemonOptions {
  std::string upstream = "http://127.0.0.1:9";
  std::vector<std::pair<std::string, std::string>> files;  // written into the data directory
  std::map<std::string, std::string> replace;              // config tables, as config_toml
  std::optional<unsigned long> nofile;
};

// Options for a daemon forwarding to `upstream` whose panel is open (no sign-in) on its loopback
// address, as the load tests drive it.
inline LoadDaemonOptions open_panel_options(std::string upstream) {
  LoadDaemonOptions options;
  options.upstream = std::move(upstream);
  options.replace["listeners.panel"] =
      "bind = \"127.0.0.1\"\nport = 4747\nauth_mode = \"open\"\ncsrf_ttl_secs = 3600\n";
  return options;
}

// One daemon on a data directory of its own, with its proxy and panel on an address of its own.
// `start` may be called again after the process ended (a restart on the same directory).
class LoadDaemon {
 public:
  explicit LoadDaemon(LoadDaemonOptions options);

  void start();
  // True once the signal handlers are installed and every listener is up.
  bool ready() const;
  DaemonProcess& proc() { return *proc_; }
  std::string proxy_base() const { return "http://" + addr_ + ":4748"; }
  std::string panel_base() const { return "http://" + addr_ + ":4747"; }
  const std::string& addr() const { return addr_; }
  const fs::path& data() const { return data_; }
  const fs::path& root() const { return root_.path(); }
  // A query through the sqlite3 shell, which waits for the daemon's write lock.
  std::string sql(const std::string& query) const;
  std::optional<int> stop();
  // SIGKILL, and waits until the process is gone.
  void kill9();

 private:
  LoadDaemonOptions options_;
  TempDir root_;
  fs::path data_;
  std::string addr_;
  int starts_ = 0;
  std::unique_ptr<DaemonProcess> proc_;
};

// What /proc says of a process at one moment.
struct ProcSample {
  long rss_kb = -1;
  long fds = -1;
};
ProcSample sample_process(pid_t pid);

// The CSRF token the panel hands out in open mode (empty when there is none).
std::string panel_csrf(const std::string& panel_base);

}  // namespace quillbeck::e2e
