#pragma once
// The audit writer: the single path by which spend events reach `spend_events`.
//
// Producers hand events to a bounded queue without waiting (`AuditWriterHandle::try_send`); one
// writer task takes them off, groups them into batches of up to 64 (a batch is written when it
// is full or 50 ms after the last event arrived) and writes each batch in one transaction on the
// blocking pool. On the way each event gets its team (its own, else its agent's assignment),
// is counted in the metrics and telemetry, and has its tags redacted.
//
// A batch whose transaction cannot begin or commit is retried with a short backoff a bounded
// number of times, then dropped with an error line giving its row count. A row that fails its
// insert is dropped alone. An event whose request id is already stored is skipped silently.
//
// Lifecycle: the queue closes when the last handle is dropped; the writer then writes what is
// queued and batched and ends (`WriterTask::join`). Handles must be dropped before the executor
// they were spawned on stops.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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
  // Attempts to begin and commit one batch before it is dropped, and the first pause between
  // them (multiplied by four each time, at most one second).
  int max_attempts = 5;
  std::chrono::milliseconds first_backoff{25};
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

// Writes one batch in one transaction and empties it (the writer's flush; blocking, for the
// blocking pool). Exposed for tests and benchmarks.
void flush(const store::Pool& pool, std::vector<core::AuditEvent>& batch,
           const core::RedactionConfig& redaction, const AgentTeamResolver& resolver,
           const WriterOptions& options = {});

}  // namespace quillbeck::audit
