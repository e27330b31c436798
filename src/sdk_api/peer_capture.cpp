/*
 * Finds out which process is at the other end of a Unix socket. capture takes the credentials from
 * the descriptor and passes them to finish, which follows the executable link and labels its path;
 * peer_of later reads the shared record from the connection.
 */
#include "sdk_api/peer_capture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/text.hpp"
#include "sdk_api/app_label.hpp"

namespace quillbeck::sdk_api::peer_capture {

std::optional<http::PeerCredentials> capture_raw_from_fd(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return http::PeerCredentials{cred.pid, cred.uid, cred.gid};
}

namespace {

std::optional<std::string> read_exe_link(std::int32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  for (;;) {
    // readlink neither terminates the text nor reports a cut, so a result that fills the buffer
    // may be incomplete and is read again with twice the room: 4096 bytes, then 8192.
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 1 << 20) return std::nullopt;  // no path is this long
    target.resize(target.size() * 2);
  }
}

}  // namespace

core::PeerInfo finish(const http::PeerCredentials& raw, const config::LabelOverrides& overrides) {
  core::PeerInfo info;
  info.pid = raw.pid;
  info.uid = raw.uid;
  // No process has such a pid, so there is no link to follow; the uid is still reported.
  if (raw.pid <= 0) return info;
  auto exe = read_exe_link(raw.pid);
  if (!exe || !core::is_valid_utf8(*exe)) return info;
  // The label is taken first because the next line moves the path away.
  info.app = resolve_label(*exe, overrides);
  info.exe = std::move(*exe);
  return info;
}

std::optional<core::PeerInfo> capture(int fd, const config::LabelOverrides& overrides) {
  auto raw = capture_raw_from_fd(fd);
  if (!raw) return std::nullopt;
  return finish(*raw, overrides);
}

const core::PeerInfo* peer_of(const http::Request& req) {
  const SharedPeer* shared = req.connection().ext.get<SharedPeer>();
  return shared && *shared ? shared->get() : nullptr;
}

}  // namespace quillbeck::sdk_api::peer_capture
