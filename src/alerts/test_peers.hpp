#pragma once
// Loopback peers of the transport tests, run with Debian's python3: an HTTP receiver that plays
// Slack and the webhook (answers chosen by path, every request recorded), and an aiosmtpd relay
// with or without STARTTLS (every message recorded, decoded). Each peer runs in its own process
// group in a temporary directory and is killed when the object goes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "http/test_util.hpp"

namespace quillbeck::alerts::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// GET/POST /status/<code>: that status with the body "body-<code>" ("no_team" for 404);
// /slow: 200 after 5 s; /redirect: 302 to /status/200; /huge: 500 with 1 MiB of "x";
// /binary: 400 with bytes that are not UTF-8; /echo: 401 echoing the x-token header.
inline constexpr const char* kHttpPeer = R"py(
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, log_path = int(sys.argv[1]), sys.argv[2]

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(log_path, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": [[k.lower(), v] for k, v in self.headers.items()], "body": body}) + "\n")
        p = self.path.split("?")[0]
        if p.startswith("/status/"):
            code = int(p.split("/")[2])
            self.answer(code, b"no_team" if code == 404 else ("body-%d" % code).encode())
        elif p == "/slow":
            time.sleep(5)
            self.answer(200, b"late")
        elif p == "/redirect":
            self.answer(302, b"", [("location", "/status/200")])
        elif p == "/huge":
            self.answer(500, b"x" * (1 << 20))
        elif p == "/binary":
            self.answer(400, b"bad \xff\xfe bytes")
        elif p == "/echo":
            self.answer(401, ("token " + (self.headers.get("x-token") or "")).encode())
        else:
            self.answer(404, b"unknown")
    def answer(self, code, body, extra=()):
        self.send_response(code)
        for k, v in extra: self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address): pass

s = Server(("127.0.0.1", port), H)
s.daemon_threads = True
s.serve_forever()
)py";

// argv: port, log path, cert path ("" for a relay without STARTTLS), key path, user, password.
inline constexpr const char* kSmtpPeer = R"py(
import email, email.policy, json, logging, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, log_path, cert, key, user, password = sys.argv[1:7]
port = int(port)
logging.disable(logging.CRITICAL)

class Handler:
    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        body = msg.get_payload(decode=True).decode("utf-8")
        login = None
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode()
        rec = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos, "login": login,
               "tls": session.ssl is not None, "subject": str(msg["Subject"]),
               "from": str(msg["From"]), "to": str(msg["To"]),
               "content_type": msg.get_content_type(), "charset": msg.get_content_charset(), "cte": msg.get("Content-Transfer-Encoding"),
               "body": body.replace("\r\n", "\n")}
        with open(log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user \
        and auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False, auth_data=auth_data)

kw = {}
if cert:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    kw = dict(tls_context=ctx, require_starttls=True, authenticator=authenticator,
              auth_require_tls=True)
c = Controller(Handler(), hostname="127.0.0.1", port=port, **kw)
c.start()
while True:
    time.sleep(3600)
)py";

// A python script run in its own process group until the object goes.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, std::vector<std::string> args) {
    const auto path = dir_.path() / "peer.py";
    std::ofstream(path) << script;
    args.insert(args.begin(), path.string());
    args.insert(args.begin(), kPython);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~PythonPeer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  http::testing::TempDir dir_;
  pid_t pid_ = -1;
};

// The JSON lines a peer recorded so far.
inline std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace quillbeck::alerts::testing
