#pragma once
// Helpers of the telemetry tests: child processes on loopback (the OTLP collector sink written
// in node, a prometheus server), a plain HTTP GET, and the series of a registry.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "http/test_util.hpp"
#include "http/url.hpp"

namespace quillbeck::telemetry::testing {

using http::testing::TempDir;

// Polls `cond` until it holds or `limit` passes; returns its last value.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with standard output and error in files of `dir`; ended (by its own pid) when
// the object goes.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, const std::filesystem::path& dir,
               const std::string& tag)
      : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
    // Everything the child needs is made before the fork: it only calls async-signal-safe code.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = out_.string();
    const std::string err = err_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o >= 0) ::dup2(o, 1);
      if (e >= 0) ::dup2(e, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

// The OTLP collector sink of tests/peers/otlp: every request it got, decoded.
class OtlpSink {
 public:
  explicit OtlpSink(std::vector<std::string> extra = {})
      : log_(dir_.path() / "requests.jsonl"), child_(args(extra), dir_.path(), "sink") {
    eventually([&] { return child_.out().find('\n') != std::string::npos; });
    const std::string line = child_.out();
    if (line.rfind("port=", 0) == 0) port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
  }
  unsigned short port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The complete lines written so far, parsed.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Waits until at least `n` requests arrived.
  std::vector<nlohmann::json> wait_for(std::size_t n) const {
    eventually([&] { return requests().size() >= n; });
    return requests();
  }
  std::string stderr_text() const { return child_.err(); }

 private:
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{QB_NODE_BIN, std::string(QB_PEERS_DIR) + "/otlp/sink.cjs", "--out",
                               log_.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir_;
  std::filesystem::path log_;
  ChildProcess child_;
  unsigned short port_ = 0;
};

// GET (or another method) of a URL with the client; status and body, or status 0 on failure.
inline std::pair<unsigned, std::string> fetch(http::testing::IoThreads& io, const std::string& url,
                                              http::bhttp::verb method = http::bhttp::verb::get,
                                              http::bhttp::fields* headers_out = nullptr) {
  auto client = http::Client::make(io.executor());
  if (!client) return {0, {}};
  return io.run([](http::Client c, std::string u, http::bhttp::verb m,
                   http::bhttp::fields* h) -> http::Task<std::pair<unsigned, std::string>> {
    http::ClientRequest req;
    req.method = m;
    req.url = u;
    auto answer = co_await c.send(std::move(req));
    if (!answer) co_return std::pair<unsigned, std::string>{0, answer.error().to_string()};
    if (h) *h = answer->headers();
    auto body = co_await answer->body();
    co_return std::pair<unsigned, std::string>{answer->status(), body ? *body : std::string()};
  }(*client, url, method, headers_out));
}

}  // namespace quillbeck::telemetry::testing
