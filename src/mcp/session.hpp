#pragma once
// One MCP session of the HTTP transport with server-sent events, and the table of open ones.
//
// A session lives as long as its event stream. Messages posted to it are answered on that
// stream, written by the stream's one writer task; handlers and tool calls running anywhere hand
// it their replies through deliver(). A session owes at most `max_pending` replies (calls still
// running plus replies not yet written): reserve() refuses more, so a client that never reads its
// stream cannot make the server hold more than that. Once closed (the stream dropped, the server
// stopping), replies are dropped.
//
// All members are safe to call from any thread; the mutex is never held across a wait.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"
#include "http/common.hpp"
#include "http/response.hpp"

namespace quillbeck::mcp {

using http::Task;
namespace asio = http::asio;

class McpSession : public std::enable_shared_from_this<McpSession> {
 public:
  McpSession(std::string id, std::size_t max_pending);

  const std::string& id() const { return id_; }

  // Takes room for one reply. False when the session is closed or owes max_pending replies.
  [[nodiscard]] bool reserve();
  // Gives back a reservation that will not be used.
  void release();
  // Queues the reply of a reservation for the writer; dropped once the session is closed.
  void deliver(std::string message);
  bool closed() const;
  void close();

  // The writer: sends the "endpoint" event, then every queued message as a "message" event,
  // and a comment line after `keepalive` without output, until the client goes, a write fails
  // or `stopping` is cancelled. Closes the session when it ends. Runs on the connection's task.
  Task<void> run_writer(http::BodyWriter& writer, core::CancellationToken stopping,
                        std::chrono::milliseconds keepalive);

 private:
  std::vector<std::string> take();
  bool has_queued() const;
  void wake_writer();

  const std::string id_;
  const std::size_t max_pending_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<std::string> queue_;
  std::size_t owed_ = 0;  // reserved replies not yet written, queued ones included
  bool closed_ = false;
  asio::any_io_executor writer_strand_;
  asio::steady_timer* wake_ = nullptr;  // the writer's timer, touched only on its strand
};

// The open sessions by id.
class SessionTable {
 public:
  explicit SessionTable(std::size_t max_pending) : max_pending_(max_pending) {}
  // A new session with a fresh random id, registered.
  std::shared_ptr<McpSession> open();
  std::shared_ptr<McpSession> find(const std::string& id) const;
  void remove(const std::string& id);
  // Closes and forgets every session.
  void close_all();
  std::size_t size() const;

 private:
  const std::size_t max_pending_;
  mutable std::mutex mu_;  // guards sessions_
  std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions_;
};

}  // namespace quillbeck::mcp
