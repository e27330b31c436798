#pragma once
// Who is at the other end of an SDK socket connection: the kernel's credentials of the peer
// process and the target of its executable link, with the application label of that path.
//
// Identification happens once, when a connection is accepted; the result is shared read-only
// by every request of the connection through the connection's extensions. Plain functions,
// safe from any thread.
#include <memory>
#include <optional>

#include "config/labels.hpp"
#include "core/peer.hpp"
#include "http/connection_info.hpp"
#include "http/request.hpp"

namespace quillbeck::sdk_api::peer_capture {

// The credentials of the process connected on a Unix stream socket (SO_PEERCRED); none when the
// kernel does not tell them.
std::optional<http::PeerCredentials> capture_raw_from_fd(int fd);

// The calling process from its credentials: pid and uid always; `exe` the target of
// "/proc/{pid}/exe" exactly as the kernel reports it (a deleted file's marker included) when the
// link can be read and is valid UTF-8; `app` the label of that path.
core::PeerInfo finish(const http::PeerCredentials& raw, const config::LabelOverrides& overrides);

// capture_raw_from_fd, then finish.
std::optional<core::PeerInfo> capture(int fd, const config::LabelOverrides& overrides);

// The shared record a connection's requests carry.
using SharedPeer = std::shared_ptr<const core::PeerInfo>;

// The calling process of the request's connection, or null when none was captured.
const core::PeerInfo* peer_of(const http::Request& req);

}  // namespace quillbeck::sdk_api::peer_capture
