#pragma once
// The SDK API's Unix-socket listener.
//
// Binding replaces a socket file left by an earlier run (only a socket: any other file at the
// path is left alone and the bind then fails), binds with the process's file-creation mask
// tightened so that the file never exists with wider bits than owner read and write, and sets
// those bits (0600) explicitly afterwards. Each accepted connection is identified once (the
// peer's credentials, executable and application label) and that identity is attached to every
// request of the connection. Requests have no head or idle time limit: the peers are local
// processes of the socket's owner.
//
// Stopping (the cancellation token) removes the socket file, so no new connection can be made,
// closes connections that wait for their next request and lets requests in flight finish (a
// held approval request ends with "timeout"); the serve task completes once every connection has
// ended, and only then releases the router and its state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/labels.hpp"
#include "core/cancel.hpp"
#include "core/peer.hpp"
#include "core/result.hpp"
#include "http/server.hpp"
#include "sdk_api/state.hpp"

namespace quillbeck::sdk_api::uds {

// A bound, listening socket that serves the SDK router once serve() runs. Move-only.
class UdsListener {
 public:
  // Removes a stale socket file, binds and sets the permission bits. Fails with the error of
  // the step that failed; a failed chmod leaves the file on disk.
  [[nodiscard]] static core::Result<UdsListener, std::error_code> bind(
      boost::asio::any_io_executor executor, std::filesystem::path path, SharedState state,
      std::shared_ptr<const config::LabelOverrides> labels,
      http::ServerOptions options = default_options());

  // Accepts until `stop` is cancelled, then stops as described above, and completes with
  // success. An accept error never ends the listener: it is logged and accepting goes on.
  http::Task<core::Result<void, std::error_code>> serve(core::CancellationToken stop);

  const std::filesystem::path& path() const { return path_; }

  // No head or idle time limit.
  static http::ServerOptions default_options();

 private:
  UdsListener(std::filesystem::path path, http::Server server,
              boost::asio::local::stream_protocol::acceptor acceptor)
      : path_(std::move(path)), server_(std::move(server)), acceptor_(std::move(acceptor)) {}

  std::filesystem::path path_;
  http::Server server_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
};

// Binds (logging INFO "sdk_api UDS listening on {path}") and serves until `stop`.
http::Task<core::Result<void, std::error_code>> serve_uds(
    std::filesystem::path path, SharedState state,
    std::shared_ptr<const config::LabelOverrides> labels, core::CancellationToken stop);

}  // namespace quillbeck::sdk_api::uds
