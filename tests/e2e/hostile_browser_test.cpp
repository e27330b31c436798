// The daemon on loopback against a hostile web page, a hostile agent and a flood of outside names.
//
// - A page using DNS rebinding reaches a loopback listener under its own host name; a foreign
//   page posts text without asking first: every listener (panel, proxy, MCP) refuses both, the
//   panel refuses changes from another origin, while the published OpenAI and Anthropic clients
//   still go through and the panel's live feed opens under any loopback name of the panel.
// - An agent's virtual key administers neither users nor panel sessions over the SDK socket; the
//   operator's bearer token does.
// - 100,000 distinct agent names through the proxy and 1,000,000 CSRF tokens issued and checked
//   leave the resident size within 20 MB of where it started once the daemon is idle. A manual
//   run may change the counts (QB_AGENT_NAMES, QB_CSRF_CALLS) and the time each flood may take
//   (QB_FLOOD_SECS, 60 by default); the figures are printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/load_support.hpp"

namespace quillbeck::e2e {
namespace hostile_browser {

// One blocking loopback connection that sends requests and reads their answers (a head and a
// body of Content-Length bytes), kept alive while the daemon keeps it.
class Conn {
 public:
  Conn(const std::string& addr, int port) : addr_(addr), port_(port) {}
  ~Conn() { close_fd(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status of the answer to `request` (complete bytes), 0 when none came; its body in `body`.
  int exchange(const std::string& request, std::string* body = nullptr) {
    if (fd_ < 0 && !open_fd()) return 0;
    if (!send_all(request)) {
      close_fd();
      if (!open_fd() || !send_all(request)) return 0;
    }
    return read_answer(body);
  }

 private:
  bool open_fd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close_fd();
      return false;
    }
    buf_.clear();
    return true;
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int read_answer(std::string* body) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        close_fd();
        return 0;
      }
    }
    std::string head = buf_.substr(0, end + 4);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    long length = 0;
    bool delimited = true;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::atol(head.c_str() + at + 17);
    } else if (status >= 200 && status != 204 && status != 304) {
      delimited = false;  // ends with the connection
    }
    buf_.erase(0, end + 4);
    while (buf_.size() < static_cast<std::size_t>(length)) {
      if (!fill()) break;
    }
    const std::size_t take = std::min(buf_.size(), static_cast<std::size_t>(length));
    if (body != nullptr) *body = buf_.substr(0, take);
    buf_.erase(0, take);
    if (!delimited || head.find("\r\nconnection: close") != std::string::npos) close_fd();
    return status;
  }

  std::string addr_;
  int port_;
  int fd_ = -1;
  std::string buf_;
};

// The status of one request on a connection of its own.
int status_once(const std::string& addr, int port, const std::string& request,
                std::string* body = nullptr) {
  Conn c(addr, port);
  return c.exchange(request, body);
}

// `total` requests over `threads` kept-alive connections, request i made by `make(i)`, until all
// are answered or `limit` has passed. Returns how many were answered with `want`; `others`
// counts the rest.
long flood(const std::string& addr, int port, long total, int threads, std::chrono::seconds limit,
           const std::function<std::string(long)>& make, int want, std::atomic<long>& others) {
  std::atomic<long> next{0}, good{0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      Conn c(addr, port);
      for (long i; (i = next.fetch_add(1)) < total;) {
        if ((i & 255) == 0 && std::chrono::steady_clock::now() > deadline) break;
        (c.exchange(make(i)) == want ? good : others).fetch_add(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  return good.load();
}

std::string config_for(const std::string& addr, const std::string& upstream) {
  return config_toml(
      upstream,
      {{"listeners.panel", "bind = \"" + addr +
                               "\"\nport = 4747\nauth_mode = \"open\"\ncsrf_ttl_secs = 3600\n"},
       {"listeners.proxy", "bind = \"" + addr + "\"\nport = 4748\n"},
       {"listeners.mcp_http", "enabled = true\nbind = \"" + addr + "\"\nport = 4749\n"}});
}

struct Daemon {
  TempDir root;
  fs::path data = root.path() / "data";
  std::string addr = own_loopback_address();
  std::unique_ptr<DaemonProcess> proc;

  void start(const std::string& upstream, const std::string& auth_toml = "") {
    fs::create_directories(root.path() / "home");
    fs::create_directories(data);
    write_file(data / "config.toml", config_for(addr, upstream));
    if (!auth_toml.empty()) write_file(data / "auth.toml", auth_toml);
    proc = std::make_unique<DaemonProcess>(
        root.path(), std::vector<std::string>{"--config-dir", data.string()},
        Env{{"HOME", (root.path() / "home").string()}, {"NO_COLOR", "1"}});
  }
  bool ready(const char* line = "proxy listening on") const {
    return proc->wait_signal_handlers() &&
           eventually([&] { return proc->out().find(line) != std::string::npos; });
  }
};

// A fake provider (tests/peers/proxy/fake_provider.mjs) for the SDK clients' calls.
struct FakeProvider {
  fs::path out;
  pid_t pid = -1;
  std::string port;
  explicit FakeProvider(const fs::path& dir) : out(dir / "provider.txt") {
    const std::string pid_text =
        run_command("sh -c '" + std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                    "/proxy/fake_provider.mjs > " + out.string() + " 2>&1 & echo $!'");
    pid = static_cast<pid_t>(std::stol(pid_text));
    eventually([&] {
      const std::string text = read_file(out);
      const auto at = text.find("port ");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port = text.substr(at + 5, text.find('\n', at) - at - 5);
      return true;
    });
  }
  ~FakeProvider() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

std::string post(const std::string& path, const std::string& host, const std::string& headers,
                 const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& path, const std::string& host, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
         "Connection: close\r\n\r\n";
}

TEST(HostileNeighbours, EveryListenerRefusesRebindingAndForeignPagesWhileClientsWork) {
  TempDir scratch;
  FakeProvider provider(scratch.path());
  ASSERT_FALSE(provider.port.empty());
  Daemon d;
  d.start("http://127.0.0.1:" + provider.port);
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();
  ASSERT_TRUE(d.ready("mcp_http (SSE) listening on")) << d.proc->out();
  const std::string& a = d.addr;
  const std::string panel = a + ":4747", proxy = a + ":4748", mcp = a + ":4749";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

  // A CSRF token, as a page that reached the panel under its own name would take it.
  std::string check_body;
  ASSERT_EQ(status_once(a, 4747, get("/api/auth/check", panel), &check_body), 200);
  const std::string token = check_body.substr(check_body.find("\"csrf_token\":\"") + 14, 43);

  auto ws_upgrade = [&](const std::string& origin) {
    return "GET /api/events HTTP/1.1\r\nHost: " + panel +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
           origin + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    int port;
    std::string request;
    int want;
  };
  const std::vector<Case> cases = {
      // The panel.
      {"panel, own name", 4747, get("/api/health", panel), 200},
      {"panel, localhost", 4747, get("/api/health", "localhost:4747"), 200},
      {"panel, rebound name reads a token", 4747, get("/api/auth/check", "evil.example:4747"),
       403},
      {"panel, rebound name reads the gateway", 4747, get("/api/gateway", "evil.example:4747"),
       403},
      {"panel, foreign origin changes settings", 4747,
       post("/api/auth/logout", panel, "Origin: http://evil.example\r\nX-CSRF-Token: " + token +
                                           "\r\n" + json, "{}"),
       403},
      {"panel, own origin under localhost", 4747,
       post("/api/auth/logout", panel,
            "Origin: http://localhost:4747\r\nX-CSRF-Token: " + token + "\r\n" + json, "{}"),
       200},
      {"panel, live feed from localhost", 4747, ws_upgrade("http://localhost:4747"), 101},
      {"panel, live feed from a foreign page", 4747, ws_upgrade("http://evil.example"), 403},
      // The proxy.
      {"proxy, health", 4748, get("/proxy/health", proxy), 200},
      {"proxy, rebound name", 4748, post("/v1/chat/completions", "evil.example:4748", json, chat),
       403},
      {"proxy, foreign origin", 4748,
       post("/v1/chat/completions", proxy, "Origin: https://evil.example\r\n" + json, chat), 403},
      {"proxy, cross-site fetch", 4748,
       post("/v1/messages", proxy, "Sec-Fetch-Site: cross-site\r\n" + json, chat), 403},
      {"proxy, text body", 4748,
       post("/v1/chat/completions", proxy, "Content-Type: text/plain;charset=UTF-8\r\n", chat),
       415},
      {"proxy, form body", 4748,
       post("/v1/messages", proxy, "Content-Type: application/x-www-form-urlencoded\r\n", chat),
       415},
      // The MCP server.
      {"mcp, rebound name", 4749, get("/sse", "evil.example:4749"), 403},
      {"mcp, foreign origin", 4749,
       post("/message?sessionId=x", mcp, "Origin: http://evil.example\r\n" + json, "{}"), 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_once(a, c.port, c.request), c.want) << c.name;
  }

  // The published clients, whole and streamed, still go through.
  const PublishedClients clients = run_published_clients(proxy);
  for (const auto& [sdk, line] : clients.lines) {
    EXPECT_NE(line.find("\"ok\":true"), std::string::npos) << sdk << ": " << clients.out;
  }
  d.proc->send(SIGTERM);
  EXPECT_EQ(d.proc->wait_exit(), 0) << d.proc->err();
}

TEST(HostileNeighbours, AVirtualKeyAdministersNothingOverTheSdkSocket) {
  Daemon d;
  d.start("http://127.0.0.1:9",
          "[bearer]\ntokens = [\"qbk_operator-e2e\"]\n\n[[key]]\nid = \"agent\"\n"
          "token = \"qvk_agent-e2e\"\n");
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();
  const std::string socket = (d.data / "quillbeck.sock").string();
  auto sdk = [&](const std::string& token, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    return run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 30 --unix-socket " +
                       socket + " -X " + method + " -H 'authorization: Bearer " + token + "'" +
                       (body.empty() ? std::string()
                                     : " -H 'content-type: application/json' -d '" + body + "'") +
                       " http://localhost" + path);
  };
  const std::string admin = R"({"username":"mallory","password":"a long enough password"})";
  const std::string agent = "qvk_agent-e2e", op = "qbk_operator-e2e";
  EXPECT_EQ(sdk(agent, "POST", "/v1/users", admin), "403");
  EXPECT_EQ(sdk(agent, "GET", "/v1/users"), "403");
  EXPECT_EQ(sdk(agent, "GET", "/v1/sessions"), "403");
  EXPECT_EQ(sdk(agent, "DELETE", "/v1/sessions/x"), "403");
  EXPECT_EQ(sdk(agent, "GET", "/v1/policy/snapshot"), "200");  // what an agent is for
  EXPECT_EQ(sdk(op, "POST", "/v1/users", admin), "201");
  EXPECT_EQ(sdk(op, "GET", "/v1/users"), "200");
  EXPECT_EQ(sdk(op, "GET", "/v1/sessions"), "200");
  EXPECT_EQ(sdk(agent, "DELETE", "/v1/users/mallory"), "403");
  EXPECT_EQ(sdk(agent, "POST", "/v1/users/mallory/password", R"({"password":"another long one"})"),
            "403");
  d.proc->send(SIGTERM);
  EXPECT_EQ(d.proc->wait_exit(), 0) << d.proc->err();
}

// The resident size once the daemon has been idle long enough for the allocator to give freed
// pages back: the first sample within `bound` kB of `base`, else the last one.
long idle_rss(pid_t pid, long base, long bound) {
  long rss = sample_process(pid).rss_kb;
  eventually([&] {
    rss = sample_process(pid).rss_kb;
    return rss - base <= bound;
  });
  return rss;
}

TEST(HostileNeighbours, DistinctAgentNamesAndCsrfTokensLeaveMemoryFlat) {
  const long names = env_size("QB_AGENT_NAMES", 100'000);
  const long csrf_calls = env_size("QB_CSRF_CALLS", 1'000'000);
  const std::chrono::seconds limit(env_size("QB_FLOOD_SECS", 60));
  Daemon d;
  d.start("http://127.0.0.1:9");
  ASSERT_TRUE(d.ready()) << d.proc->out() << d.proc->err();
  const pid_t pid = d.proc->pid();
  const std::string& a = d.addr;
  const std::string proxy = a + ":4748", panel = a + ":4747";
  const std::string body = R"({"model":"gpt-4o","messages":[]})";
  // Long names (the accepted maximum is 256 characters), each one new.
  const std::string pad(200, 'n');
  auto agent_request = [&](long i) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + proxy +
           "\r\nContent-Type: application/json\r\nQuillbeck-Agent: " + pad + "-" +
           std::to_string(i) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // Request 2k issues a token; request 2k+1 checks the token of its thread's last issue on a
  // state-changing request (405: the route takes no DELETE, once the token passed).
  const std::string check = "GET /api/auth/check HTTP/1.1\r\nHost: " + panel + "\r\n\r\n";
  thread_local std::string last_token;
  auto csrf_exchange = [&](Conn& c, long i) {
    if (i % 2 == 0) {
      std::string got;
      const int st = c.exchange(check, &got);
      const auto at = got.find("\"csrf_token\":\"");
      if (at != std::string::npos) last_token = got.substr(at + 14, 43);
      return st;
    }
    if (last_token.empty()) return 405;  // this thread has no token yet: nothing to check
    return c.exchange("DELETE /api/health HTTP/1.1\r\nHost: " + panel +
                      "\r\nX-CSRF-Token: " + last_token + "\r\nContent-Length: 0\r\n\r\n");
  };

  // Warm-up: the pools, worker threads, database caches and arenas are in use before the start.
  std::atomic<long> others{0};
  flood(a, 4748, 4000, 8, limit, agent_request, 502, others);
  for (long i = 0; i < 4000; ++i) {
    Conn c(a, 4747);
    (void)csrf_exchange(c, i);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long start_kb = sample_process(pid).rss_kb;

  others = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const long names_done = flood(
      a, 4748, names, 8, limit, [&](long i) { return agent_request(i + 1'000'000); }, 502, others);
  const long name_others = others.exchange(0);
  const double name_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after_names_kb = sample_process(pid).rss_kb;

  std::atomic<long> next{0}, issued{0}, checked{0}, csrf_others{0};
  std::mutex odd_mu;  // guards odd_statuses
  std::string odd_statuses;
  const auto t1 = std::chrono::steady_clock::now();
  const auto deadline = t1 + limit;
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      Conn c(a, 4747);
      for (long i; (i = next.fetch_add(1)) < csrf_calls;) {
        if ((i & 255) == 0 && std::chrono::steady_clock::now() > deadline) break;
        const int st = csrf_exchange(c, i);
        if (i % 2 == 0 && st == 200) {
          ++issued;
        } else if (i % 2 == 1 && st == 405) {
          ++checked;
        } else {
          ++csrf_others;
          std::lock_guard lock(odd_mu);
          odd_statuses += " " + std::to_string(st);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  const double csrf_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  const long after_csrf_kb = sample_process(pid).rss_kb;
  const long idle_kb = idle_rss(pid, start_kb, 20 * 1024);

  std::printf(
      "[ figures ] RSS start %ld kB; %ld distinct agent names in %.1f s (%ld other answers) -> "
      "%ld kB; %ld tokens issued and %ld checked in %.1f s (%ld other answers) -> %ld kB; "
      "idle %ld kB (%+ld kB)\n",
      start_kb, names_done, name_secs, name_others, after_names_kb, issued.load(), checked.load(),
      csrf_secs, csrf_others.load(), after_csrf_kb, idle_kb, idle_kb - start_kb);
  // Every request was answered as it should be: a name of its own is no reason to refuse one.
  EXPECT_EQ(name_others, 0);
  EXPECT_EQ(csrf_others.load(), 0) << odd_statuses;
  EXPECT_GT(names_done, 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_LE(idle_kb - start_kb, 20 * 1024);

  // A token still works after the flood, and the proxy still answers.
  std::string got;
  ASSERT_EQ(status_once(a, 4747, get("/api/auth/check", panel), &got), 200);
  const std::string token = got.substr(got.find("\"csrf_token\":\"") + 14, 43);
  EXPECT_EQ(status_once(a, 4747,
                        "DELETE /api/health HTTP/1.1\r\nHost: " + panel + "\r\nX-CSRF-Token: " +
                            token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
            405);
  EXPECT_EQ(status_once(a, 4748, get("/proxy/health", proxy)), 200);
  d.proc->send(SIGTERM);
  EXPECT_EQ(d.proc->wait_exit(), 0) << d.proc->err();
}

}  // namespace hostile_browser
}  // namespace quillbeck::e2e
