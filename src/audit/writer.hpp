#pragma once
// The audit writer: the single path by which spend events reach `spend_events`.
//
// Producers hand events to a bounded queue without waiting (`AuditWriterHandle::try_send`), or
// waiting a bounded time for room when it is full (`send`); one
// writer task takes them off, groups them into batches of up to 64 (a batch is written when it
// is full or 50 ms after the last event arrived) and writes each batch in one transaction on the
// blocking pool. On the way each event gets its team (its own, else its agent's assignment) and
// has its tags redacted; once a commit has inserted its row, it is counted in the metrics and
// telemetry (a repeat of a stored request id is not counted again).
//
// A batch that meets a database-wide error (busy, locked, full, an I/O error) is retried whole
// with a growing pause (first_backoff, doubled up to max_backoff) until it is stored: nothing is
// dropped while the database is unavailable. Meanwhile the queue fills and producers are refused
// (`kFull`), so memory stays bounded. Failures are logged at ERROR, at most one line per
// 30 seconds while they last, and the recovery at WARN. A row that fails on its own (a
// constraint) is found by retrying the batch row by row and dropped alone with an error line. An
// event whose request id is already stored is skipped silently.
//
// Lifecycle: the queue closes when the last handle is dropped; the writer then writes what is
// queued and batched and ends (`WriterTask::join`), or, when that takes longer than
// `drain_deadline`, logs at ERROR how many events it did not write and ends. If the writer task
// fails, the queue closes (senders get `kClosed`) and the cause is logged at ERROR. Handles
// must be dropped before the executor they were spawned on stops.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "audit/team_resolver.hpp"
#include "core/event.hpp"
#include "core/redaction.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"

namespace quillbeck::audit {

enum class SendError {
  kFull,    // the queue holds `capacity` events
  kClosed,  // the writer has stopped
};

struct WriterOptions {
  std::size_t batch_size = 64;
  std::chrono::milliseconds idle_flush{50};
  std::chrono::steady_clock::duration team_ttl = std::chrono::seconds(5);
  // The pause before the first retry of a batch, doubled after each failed attempt up to
  // max_backoff.
  std::chrono::milliseconds first_backoff{25};
  std::chrono::milliseconds max_backoff{2'000};
  // How long the writer goes on writing after the queue has closed.
  std::chrono::milliseconds drain_deadline{10'000};
  // Called on the writer's strand after each attempt that stored rows, with their number. An
  // exception thrown from it ends the writer like any other failure of the task.
  std::function<void(std::size_t)> on_stored;
};

namespace detail {
struct WriterState;
struct SenderToken;
struct TaskState;
}  // namespace detail

// The producers' end of the queue. Cheap to copy; every copy is a sender, and the queue closes
// when the last one is dropped. Safe to use from any thread.
class AuditWriterHandle {
 public:
  // Queues the event, or fails at once when the queue is full or the writer has stopped; it
  // never waits. The event is moved from only when it is queued.
  [[nodiscard]] core::Result<void, SendError> try_send(core::AuditEvent&& event) const;
  // Queues the event; when the queue is full, waits for room up to `max_wait` (the writer is
  // only behind) before failing with kFull. Waiting producers get room in the order they came,
  // before any later one; at most `capacity` wait at once (more fail at once). Never blocks a
  // thread: the wait is asynchronous and the caller resumes on its own executor.
  [[nodiscard]] boost::asio::awaitable<core::Result<void, SendError>> send(
      core::AuditEvent event, std::chrono::milliseconds max_wait) const;
  // A new sender (a copy of this handle).
  AuditWriterHandle sender() const { return *this; }

 private:
  friend class AuditWriter;
  explicit AuditWriterHandle(std::shared_ptr<detail::SenderToken> t) : token_(std::move(t)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

// The writer task's join handle.
class WriterTask {
 public:
  // Completes once the writer has written everything and ended.
  boost::asio::awaitable<void> join() const;
  // Blocks until then (for the daemon's main thread and tests; not on an I/O thread).
  void wait() const;
  bool finished() const;

 private:
  friend class AuditWriter;
  explicit WriterTask(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

class AuditWriter {
 public:
  // Creates the queue of `capacity` events (at least 1), spawns the writer on `executor` (it runs
  // on a strand of its own; database work goes to the pool's blocking threads) and returns its
  // join handle with the first sender.
  static std::pair<WriterTask, AuditWriterHandle> spawn_with_redaction(
      boost::asio::any_io_executor executor, store::Pool pool, std::size_t capacity,
      core::RedactionConfig redaction, WriterOptions options = {});
};

// Writes one batch and empties it, retrying database-wide errors with the writer's pauses until
// every row is stored or dropped (blocking, no deadline). For tests and benchmarks.
void flush(const store::Pool& pool, std::vector<core::AuditEvent>& batch,
           const core::RedactionConfig& redaction, const AgentTeamResolver& resolver,
           const WriterOptions& options = {});

}  // namespace quillbeck::audit
