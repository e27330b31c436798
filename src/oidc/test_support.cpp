/*
 * Starts node peers as child processes and wires the stores, configuration and flow store into the
 * state the sign-in handlers take. A test starts a peer, passes its base URL to configure(), then
 * calls login() and callback(), which block until the handler coroutine finishes. Both handlers
 * work on the same fixture members, so what one call stores is there for the next.
 */
#include "oidc/test_support.hpp"

#include <cstdlib>

namespace quillbeck::oidc::testing {

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) {
  int fds[2];
  // On failure pid_ stays -1 and port_ stays 0: the destructor does nothing, and callers recognise
  // the failed start by the port.
  if (::pipe(fds) != 0) return;
  std::vector<std::string> argv_s{QB_NODE_BIN, std::string(QB_PEERS_DIR) + "/oidc/" + script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: other threads of this process may
  // hold the allocator's lock at that moment, so the child only calls async-signal-safe code.
  std::vector<char*> argv;
  // These pointers refer into the strings of argv_s, which must not change from here until execv.
  for (auto& a : argv_s) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // Read before the fork because getenv is not async-signal-safe.
  const bool keep_stderr = ::getenv("QB_PEER_STDERR") != nullptr;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0 && !keep_stderr) ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until a full line has come, the child closes its output, or 30 seconds pass. The
  // one-second poll lets the deadline be checked while the child is silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // For "port=4031\n" the number starts at offset 5 and stoi stops at the newline, giving 4031.
  // Any other first output leaves port_ at 0.
  if (line.rfind("port=", 0) == 0) port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
}

NodePeer::~NodePeer() {
  // A failed fork also leaves -1 here, and kill(-1, ...) would signal every process the user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie remains; the wait has no time limit.
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  // emplace ignores a name already present, so "?a=1&a=2" gives a=1.
  for (auto& [k, v] : http::parse_form(std::string_view(url).substr(q + 1))) out.emplace(k, v);
  return out;
}

// db_ is not listed but is declared ahead of the stores, so its pool exists when they are built.
// Moving it below them in the class would break this.
OidcFixture::OidcFixture()
    : io_(2),
      config_(config::Config::defaults()),
      users_(*db_.pool),
      teams_(*db_.pool),
      sessions_(*db_.pool, 86400),
      flows_(std::make_shared<OidcFlowStore>(3600)) {}

void OidcFixture::configure(const std::string& issuer, const std::string& client_id,
                            const std::string& secret, std::map<std::string, std::string> role_map,
                            std::map<std::string, std::string> team_map) {
  // Starts from the defaults, not the current configuration, so changes made earlier through
  // edit_config are lost; call this first.
  config::Config c = config::Config::defaults();
  c.auth.oidc.enabled = true;
  c.auth.oidc.issuer_url = issuer;
  c.auth.oidc.client_id = client_id;
  c.auth.oidc.client_secret = secret;
  c.auth.oidc.redirect_url = kRedirectUrl;
  c.auth.oidc.group_role_map = std::move(role_map);
  c.auth.oidc.group_team_map = std::move(team_map);
  config_.swap(std::move(c));
}

OidcState OidcFixture::state() {
  // flows_ is a shared pointer, so a flow begun by login() is still found by a later callback()
  // with its own state object.
  return OidcState{config_, flows_, users_, teams_, sessions_, secret_, &clock_};
}

OidcAnswer OidcFixture::login() { return io_.run(oidc_login(state())); }

OidcAnswer OidcFixture::callback(CallbackQuery q, bool secure) {
  return io_.run(oidc_callback(state(), secure, std::move(q)));
}

std::pair<unsigned, std::string> OidcFixture::request(http::bhttp::verb method,
                                                      const std::string& url,
                                                      const std::string& body) {
  return io_.run(send(method, url, body));
}

http::Task<std::pair<unsigned, std::string>> OidcFixture::send(http::bhttp::verb method,
                                                               std::string url, std::string body) {
  auto executor = co_await http::asio::this_coro::executor;
  auto client = http::Client::make(executor);
  http::ClientRequest req;
  req.method = method;
  req.url = std::move(url);
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.set(http::bhttp::field::content_type, "application/json");
  auto resp = co_await client->send(std::move(req));
  // Status 0 marks a request that got no answer, with the error text in place of a body.
  if (!resp) co_return std::pair<unsigned, std::string>{0, resp.error().to_string()};
  auto b = co_await resp->body();
  // A body that cannot be read becomes "", while the real status is kept.
  co_return std::pair<unsigned, std::string>{resp->status(), b ? *b : std::string()};
}

void OidcFixture::exec_teams(const std::vector<std::string>& names) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  for (const auto& n : names) ASSERT_TRUE(io_.run(teams_.create_team(n)));
}

std::int64_t OidcFixture::count(const std::string& sql) {
  return store::testing::query_int(*db_.pool, sql);
}

}  // namespace quillbeck::oidc::testing
