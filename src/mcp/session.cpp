/*
 * Feeds replies to a session's server-sent event stream and keeps the table of open sessions. A
 * caller takes room with reserve(), then hands the reply to deliver() or gives the room back with
 * release(). deliver() and close() change the state under the mutex and then post a wake-up to the
 * strand of run_writer(), which takes the queue in batches and writes it out. The table hands out
 * shared pointers, so a removed session lives on while someone still holds it.
 */
#include "mcp/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/crypto.hpp"
#include "core/uuid.hpp"

namespace quillbeck::mcp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The 16 extra bytes are the exact framing: 7 for "event: ", 7 for the line break with "data: ", 2
// for the closing blank line. data fills a single field line, so it must hold no line break.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string new_session_id() {
  auto bytes = core::random_bytes(16);
  if (bytes) return core::hex_encode(*bytes);
  // The random source failing is not worth refusing a session: a time-ordered UUID is unique.
  return core::new_uuid_v7().to_string();
}

}  // namespace

McpSession::McpSession(std::string id, std::size_t max_pending)
    : id_(std::move(id)), max_pending_(max_pending) {}

bool McpSession::reserve() {
  std::lock_guard lock(mu_);
  // Test and increment share one lock, so two callers cannot both take the last place.
  if (closed_ || owed_ >= max_pending_) return false;
  ++owed_;
  return true;
}

void McpSession::release() {
  std::lock_guard lock(mu_);
  if (owed_ > 0) --owed_;
}

void McpSession::deliver(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  wake_writer();
}

bool McpSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void McpSession::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  wake_writer();
}

std::vector<std::string> McpSession::take() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
  queue_.clear();
  // Room comes back as soon as a batch is taken. The min() keeps the unsigned count from wrapping
  // when messages were delivered without a reservation.
  owed_ -= std::min(owed_, out.size());
  return out;
}

bool McpSession::has_queued() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || closed_;
}

// The writer's timer is touched only on the writer's strand, so the wake-up goes there. A wake-up
// that arrives before the writer waits is not lost: the writer looks at the queue after arming
// its timer and before waiting, on that same strand.
void McpSession::wake_writer() {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mu_);
    // Before run_writer() starts there is nobody to wake; the message stays queued for its first
    // take().
    if (!writer_strand_) return;
    strand = writer_strand_;
  }
  // The weak pointer keeps a pending wake-up from prolonging the session's life.
  asio::post(strand, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (self->wake_ != nullptr) self->wake_->cancel();
  });
}

Task<void> McpSession::run_writer(http::BodyWriter& writer, core::CancellationToken stopping,
                                  std::chrono::milliseconds keepalive) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer wake(strand);
  {
    std::lock_guard lock(mu_);
    writer_strand_ = strand;
    wake_ = &wake;
  }
  // The timer lives in this coroutine's frame. detach is declared after it and so destroyed first,
  // which clears wake_ before the timer dies; a late wake-up then finds null.
  struct Detach {
    McpSession* s;
    ~Detach() {
      std::lock_guard lock(s->mu_);
      s->wake_ = nullptr;
    }
  } detach{this};
  const std::string endpoint = sse_event("endpoint", "/message?sessionId=" + id_);
  if (!co_await writer.write(endpoint)) co_return;
  for (;;) {
    auto messages = take();
    for (const auto& m : messages) {
      if (!co_await writer.write(sse_event("message", m))) co_return;
    }
    // Replies may have arrived during the writes, so the queue is drained before the end
    // conditions are checked.
    if (!messages.empty()) continue;
    if (closed() || stopping.is_cancelled() || writer.client_gone()) co_return;
    wake.expires_after(keepalive);
    if (has_queued()) continue;
    auto wait = wake.async_wait(http::use_tuple);
    auto gone = writer.wait_client_gone();
    auto stop = stopping.cancelled();
    // The first of the three to finish cancels the others. Index 0 is the timer, which ends with
    // an error code when wake_writer() cancels it and without one when keepalive has run out.
    auto which = co_await (std::move(wait) || std::move(gone) || std::move(stop));
    if (which.index() != 0) co_return;
    auto [ec] = std::get<0>(which);
    if (!ec && !has_queued()) {
      if (!co_await writer.write(": keep-alive\n\n")) co_return;
    }
  }
}

std::shared_ptr<McpSession> SessionTable::open() {
  for (;;) {
    auto s = std::make_shared<McpSession>(new_session_id(), max_pending_);
    std::lock_guard lock(mu_);
    // An id already in the table makes emplace() fail, and the loop tries a new one.
    if (sessions_.emplace(s->id(), s).second) return s;
  }
}

std::shared_ptr<McpSession> SessionTable::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionTable::remove(const std::string& id) {
  std::shared_ptr<McpSession> gone;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  // Closing after the table's lock is released means the two mutexes are not held together.
  gone->close();
}

void SessionTable::close_all() {
  std::unordered_map<std::string, std::shared_ptr<McpSession>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->close();
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace quillbeck::mcp
