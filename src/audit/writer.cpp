#include "audit/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "audit/batch_write.hpp"
#include "audit/log.hpp"
#include "core/resume.hpp"

namespace quillbeck::audit {

namespace asio = boost::asio;

namespace detail {

// The queue's events in arrival order, in slots that are reused: once the ring has grown to the
// queue's working size, queuing an event allocates nothing (a deque of events this large takes a
// node from the heap for every one, under the queue's lock). Grows by doubling, up to
// `capacity`. Not thread-safe: guarded by the writer state's mutex.
class EventRing {
 public:
  explicit EventRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Requires size() < capacity.
  void push_back(core::AuditEvent&& e) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(e));
    ++size_;
  }
  // Moves the oldest event to the end of `out`.
  void move_front_to(std::vector<core::AuditEvent>& out) {
    auto& slot = slots_[head_];
    out.push_back(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void clear() {
    for (auto& slot : slots_) slot.reset();
    head_ = size_ = 0;
  }

 private:
  void grow() {
    const std::size_t n = std::min(capacity_, std::max<std::size_t>(slots_.size() * 2, 64));
    std::vector<std::optional<core::AuditEvent>> next(n);
    for (std::size_t i = 0; i < size_; ++i) {
      next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_.swap(next);
    head_ = 0;
  }

  const std::size_t capacity_;
  std::vector<std::optional<core::AuditEvent>> slots_;
  std::size_t head_ = 0;  // the oldest event's slot
  std::size_t size_ = 0;
};

// A producer waiting for room in the full queue (AuditWriterHandle::send). Whoever settles it
// first, under the writer state's mutex, completes it: the writer once room came (the event then
// goes into the queue), its timer when the wait ran out, or the writer's end.
struct RoomWaiter {
  explicit RoomWaiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;  // used on the producer's executor only
  std::optional<core::AuditEvent> event;
  bool settled = false;               // guarded by WriterState::mu
  std::function<void(int)> complete;  // resumes the producer with a SendCode; set before listing
};

// What a waiting send comes to.
enum SendCode : int { kQueued = 0, kStillFull = 1, kWriterClosed = 2 };

struct WriterState {
  WriterState(asio::any_io_executor ex, std::size_t cap)
      : queue(std::max<std::size_t>(cap, 1)),
        capacity(std::max<std::size_t>(cap, 1)),
        strand(asio::make_strand(ex)),
        timer(strand) {}

  using Clock = std::chrono::steady_clock;

  std::mutex mu;  // guards queue, closed, closed_at, waiting, wake_at, last_push, room_waiters
  EventRing queue;
  // Producers waiting for room, oldest first; at most `capacity` of them.
  std::deque<std::shared_ptr<RoomWaiter>> room_waiters;
  const std::size_t capacity;
  bool closed = false;
  std::optional<std::chrono::steady_clock::time_point> closed_at;  // when the last sender went
  // The writer sleeps (`waiting`) until the queue holds `wake_at` events: the first one when its
  // batch is empty, else the one that fills the batch (or half the queue). Events short of that
  // stay queued until its idle timer runs out; it takes them then, and the quiet period runs on
  // from the newest one's arrival (`last_push`). So a batch is not handed over event by event.
  bool waiting = false;
  std::size_t wake_at = 1;
  Clock::time_point last_push{};  // when the newest queued event arrived

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only

  // Queues an event that arrived at `at`. Whether the sleeping writer must be woken for it (it is
  // then no longer waiting). Called with `mu` held, with room in the queue.
  bool push_locked(core::AuditEvent&& e, Clock::time_point at) {
    queue.push_back(std::move(e));
    last_push = std::max(last_push, at);
    if (!waiting || queue.size() < wake_at) return false;
    waiting = false;
    return true;
  }

  // Wakes the sleeping writer: cancels its timer on the strand.
  void wake(std::shared_ptr<WriterState> self) {
    asio::post(strand, [self = std::move(self)] { self->timer.cancel(); });
  }

  // Moves the events of waiting producers into the room the queue has, oldest first, and
  // collects them for completing once the mutex is released. Called with `mu` held.
  void admit_waiters(std::vector<std::shared_ptr<RoomWaiter>>& admitted) {
    if (room_waiters.empty() || queue.size() >= capacity) return;
    last_push = std::max(last_push, Clock::now());
    while (!room_waiters.empty() && queue.size() < capacity) {
      auto w = std::move(room_waiters.front());
      room_waiters.pop_front();
      w->settled = true;
      queue.push_back(std::move(*w->event));
      w->event.reset();
      admitted.push_back(std::move(w));
    }
  }
  // Called with `mu` held, once the queue has closed for good.
  void refuse_waiters(std::vector<std::shared_ptr<RoomWaiter>>& refused) {
    for (auto& w : room_waiters) {
      w->settled = true;
      refused.push_back(std::move(w));
    }
    room_waiters.clear();
  }
};

void complete_all(std::vector<std::shared_ptr<RoomWaiter>>& waiters, int code) {
  for (auto& w : waiters) w->complete(code);
  waiters.clear();
}

// Closes the queue when the last sender goes.
struct SenderToken {
  std::shared_ptr<WriterState> state;
  ~SenderToken() {
    bool wake = false;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      if (!state->closed_at) state->closed_at = std::chrono::steady_clock::now();
      wake = std::exchange(state->waiting, false);
    }
    if (wake) state->wake(state);
  }
};

struct TaskState {
  std::mutex mu;  // guards done and joiners
  std::condition_variable cv;
  bool done = false;
  std::vector<std::function<void()>> joiners;

  void finish() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      done = true;
      run.swap(joiners);
    }
    cv.notify_all();
    for (auto& j : run) j();
  }
};

}  // namespace detail

namespace {

using MonoClock = std::chrono::steady_clock;

// At most one error line per interval while writes keep failing.
constexpr auto kFailureLogInterval = std::chrono::seconds(30);

// Logs an outage of the database: its first failure and then one line per interval at ERROR,
// and its end at WARN. Used on the writer's strand only.
class OutageLog {
 public:
  void failed(const store::DbError& e, std::size_t rows, std::chrono::milliseconds pause) {
    ++failures_;
    const auto now = MonoClock::now();
    if (failures_ > 1 && now - last_line_ < kFailureLogInterval) return;
    last_line_ = now;
    core::logger(kWriterTarget)
        ->error("audit batch write failed ({} failed attempts so far), {} rows kept, retrying in "
                "{} ms: {}",
                failures_, rows, pause.count(), e.message);
  }
  void succeeded() {
    if (failures_ == 0) return;
    core::logger(kWriterTarget)->warn("audit writes resumed after {} failed attempts", failures_);
    failures_ = 0;
  }

 private:
  std::size_t failures_ = 0;
  MonoClock::time_point last_line_{};
};

// What the writer task owns; used on its strand only.
struct WriterContext {
  WriterContext(std::shared_ptr<detail::WriterState> s, store::Pool p, core::RedactionConfig r,
                WriterOptions o)
      : state(std::move(s)),
        pool(std::move(p)),
        redaction(std::move(r)),
        options(std::move(o)),
        resolver(AgentTeamResolver::with_ttl(pool, options.team_ttl)),
        pause_timer(state->strand) {}

  // When the drain must end: drain_deadline after the queue closed.
  std::optional<MonoClock::time_point> drain_deadline() {
    std::lock_guard lock(state->mu);
    if (!state->closed_at) return std::nullopt;
    return *state->closed_at + options.drain_deadline;
  }

  // Moves `batch_max` events from the queue into the empty `batch` when it holds that many and
  // the drain deadline has not passed. Any thread.
  bool take_full_batch(std::vector<core::AuditEvent>& batch, std::size_t batch_max) {
    std::vector<std::shared_ptr<detail::RoomWaiter>> admitted;
    {
      std::lock_guard lock(state->mu);
      if (state->queue.size() < batch_max) return false;
      if (state->closed_at && MonoClock::now() >= *state->closed_at + options.drain_deadline) {
        return false;
      }
      for (std::size_t i = 0; i < batch_max; ++i) state->queue.move_front_to(batch);
      state->admit_waiters(admitted);
    }
    detail::complete_all(admitted, detail::kQueued);
    return true;
  }

  std::shared_ptr<detail::WriterState> state;
  store::Pool pool;
  core::RedactionConfig redaction;
  WriterOptions options;
  AgentTeamResolver resolver;
  OutageLog outage;
  asio::steady_timer pause_timer;
};

// Batches written one after another by one job on the blocking pool while the queue holds full
// ones, before control returns to the writer's strand.
constexpr int kBatchesPerJob = 16;

// Writes the batch (emptying it) until every row is stored or dropped; while the queue holds
// full batches, the job writes them too without a round trip through the strand (each still in
// a transaction of its own). Returns the number of rows given up because the drain deadline
// passed first (0 when all were written).
asio::awaitable<std::size_t> write_batch(WriterContext& c, std::vector<core::AuditEvent>& batch) {
  std::optional<detail::BatchWrite> write;
  auto pause = c.options.first_backoff;
  const std::size_t batch_max = std::max<std::size_t>(c.options.batch_size, 1);
  while (true) {
    std::size_t stored = 0;
    auto job = [&]() -> std::optional<store::DbError> {
      // One connection for the whole run of batches.
      auto conn = c.pool.acquire_writer();
      if (!conn) return std::move(conn).error();
      for (int n = 1;; ++n) {
        if (!write) {
          write.emplace(detail::prepare_rows(batch, c.redaction, c.resolver, &**conn));
        }
        const std::size_t before = write->stored();
        auto failure = write->attempt(**conn);
        stored += write->stored() - before;
        if (failure) return failure;
        write.reset();
        batch.clear();
        if (n >= kBatchesPerJob || !c.take_full_batch(batch, batch_max)) return std::nullopt;
      }
    };
    std::optional<store::DbError> failure = co_await c.pool.run(job);
    if (stored > 0 && c.options.on_stored) c.options.on_stored(stored);
    if (!failure) {
      c.outage.succeeded();
      co_return 0;
    }
    // Rows not yet stored: prepared ones, or the batch itself when no connection was had.
    const std::size_t pending = write ? write->pending() : batch.size();
    c.outage.failed(*failure, pending, pause);
    auto wake_at = MonoClock::now() + pause;
    if (auto deadline = c.drain_deadline()) {
      if (MonoClock::now() >= *deadline) co_return pending;
      wake_at = std::min(wake_at, *deadline);
    }
    c.pause_timer.expires_at(wake_at);
    auto wait = c.pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    pause = std::min(pause * 2, std::max(c.options.max_backoff, c.options.first_backoff));
  }
}

// Ends the drain at its deadline: everything not yet written is counted and let go.
void give_up(WriterContext& c, std::size_t in_hand) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(c.state->mu);
    queued = c.state->queue.size();
    c.state->queue.clear();
  }
  core::logger(kWriterTarget)
      ->error("audit writer stopped at the shutdown deadline: {} events not written",
              in_hand + queued);
}

asio::awaitable<void> writer_loop(std::shared_ptr<WriterContext> ctx) {
  WriterContext& c = *ctx;
  auto& state = c.state;
  const std::size_t batch_max = std::max<std::size_t>(c.options.batch_size, 1);
  std::vector<core::AuditEvent> batch;
  batch.reserve(batch_max);
  auto last_event = MonoClock::now();

  std::vector<std::shared_ptr<detail::RoomWaiter>> admitted;
  while (true) {
    std::size_t took = 0;
    bool ended = false;
    {
      std::lock_guard lock(state->mu);
      while (!state->queue.empty() && batch.size() < batch_max) {
        state->queue.move_front_to(batch);
        ++took;
      }
      if (took > 0) last_event = state->last_push;
      state->admit_waiters(admitted);
      ended = state->closed && state->queue.empty();
      // Sleep only on an empty queue: the flag is set under the lock that saw it empty, so the
      // producer of the event that must wake us sees it.
      state->waiting = took == 0 && !ended && batch.size() < batch_max;
      state->wake_at = batch.empty() ? 1
                                     : std::min(batch_max - batch.size(),
                                                std::max<std::size_t>(state->capacity / 2, 1));
    }
    detail::complete_all(admitted, detail::kQueued);
    const bool flush_now = batch.size() >= batch_max || (ended && !batch.empty());
    if (flush_now) {
      if (auto deadline = c.drain_deadline(); deadline && MonoClock::now() >= *deadline) {
        give_up(c, batch.size());
        co_return;
      }
      if (const std::size_t lost = co_await write_batch(c, batch); lost > 0) {
        give_up(c, lost);
        co_return;
      }
      batch.clear();
      continue;
    }
    if (ended) co_return;
    if (took > 0) continue;

    const auto deadline = last_event + c.options.idle_flush;
    if (batch.empty()) {
      state->timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      state->timer.expires_at(deadline);
    }
    auto wait = state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    bool queued = false;  // events that did not wake us: they are taken first
    {
      std::lock_guard lock(state->mu);
      state->waiting = false;
      queued = !state->queue.empty();
    }
    if (!queued && !batch.empty() && MonoClock::now() >= deadline) {
      if (const std::size_t lost = co_await write_batch(c, batch); lost > 0) {
        give_up(c, lost);
        co_return;
      }
      batch.clear();
    }
  }
}

}  // namespace

void flush(const store::Pool& pool, std::vector<core::AuditEvent>& batch,
           const core::RedactionConfig& redaction, const AgentTeamResolver& resolver,
           const WriterOptions& options) {
  if (batch.empty()) return;
  detail::BatchWrite write(detail::prepare_rows(batch, redaction, resolver));
  auto pause = options.first_backoff;
  while (auto failure = write.attempt(pool)) {
    core::logger(kWriterTarget)->error("audit batch write failed, retrying: {}", failure->message);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::max(options.max_backoff, options.first_backoff));
  }
  batch.clear();
}

core::Result<void, SendError> AuditWriterHandle::try_send(core::AuditEvent&& event) const {
  auto& state = token_->state;
  const auto arrived = detail::WriterState::Clock::now();
  bool wake = false;
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return core::Err(SendError::kClosed);
    if (state->queue.size() >= state->capacity) return core::Err(SendError::kFull);
    wake = state->push_locked(std::move(event), arrived);
  }
  if (wake) state->wake(state);
  return core::Ok{};
}

asio::awaitable<core::Result<void, SendError>> AuditWriterHandle::send(
    core::AuditEvent event, std::chrono::milliseconds max_wait) const {
  auto first = try_send(std::move(event));  // moved from only when queued
  if (first || first.error() == SendError::kClosed || max_wait.count() <= 0) co_return first;

  auto state = token_->state;
  auto listed = std::make_shared<detail::RoomWaiter>(co_await asio::this_coro::executor);
  listed->event.emplace(std::move(event));
  const std::weak_ptr<detail::RoomWaiter> weak = listed;
  // The waiter is handed over to the initiation: while it waits, only the queue's list and its
  // timer hold it (and through it the suspended caller), so an executor that ends meanwhile
  // frees both.
  auto init = [state, slot = &listed, max_wait](auto handler) {
    std::shared_ptr<detail::RoomWaiter> waiter = std::move(*slot);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    waiter->complete = [h](int code) { core::resume_on_home(std::move(*h), code); };
    int now = -1;  // settled at once with this code, else listed
    bool wake = false;
    {
      std::lock_guard lock(state->mu);
      if (state->closed) {
        now = detail::kWriterClosed;
      } else if (state->room_waiters.empty() && state->queue.size() < state->capacity) {
        // Room came meanwhile.
        wake = state->push_locked(std::move(*waiter->event), detail::WriterState::Clock::now());
        now = detail::kQueued;
      } else if (state->room_waiters.size() >= state->capacity) {
        now = detail::kStillFull;
      } else {
        state->room_waiters.push_back(waiter);
      }
    }
    if (wake) state->wake(state);
    if (now >= 0) {
      waiter->complete(now);
      return;
    }
    waiter->timer.expires_after(max_wait);
    waiter->timer.async_wait([state, waiter](const boost::system::error_code&) {
      {
        std::lock_guard lock(state->mu);
        if (waiter->settled) return;
        waiter->settled = true;
        auto& list = state->room_waiters;
        list.erase(std::find(list.begin(), list.end(), waiter));
      }
      waiter->complete(detail::kStillFull);
    });
  };
  const int code = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(int)>(
      init, asio::use_awaitable);
  // Back on the executor the timer runs on: a timer still pending (room came first) ends now.
  if (auto w = weak.lock()) w->timer.cancel();
  if (code == detail::kQueued) co_return core::Ok{};
  co_return core::Err(code == detail::kWriterClosed ? SendError::kClosed : SendError::kFull);
}

asio::awaitable<void> WriterTask::join() const {
  auto state = state_;
  auto init = [state](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> resume = [h] { core::resume_on_home(std::move(*h)); };
    std::unique_lock lock(state->mu);
    if (state->done) {
      lock.unlock();
      resume();
      return;
    }
    state->joiners.push_back(std::move(resume));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void()>(init, asio::use_awaitable);
  co_await std::move(op);
}

void WriterTask::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool WriterTask::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::pair<WriterTask, AuditWriterHandle> AuditWriter::spawn_with_redaction(
    asio::any_io_executor executor, store::Pool pool, std::size_t capacity,
    core::RedactionConfig redaction, WriterOptions options) {
  auto state = std::make_shared<detail::WriterState>(executor, capacity);
  auto task = std::make_shared<detail::TaskState>();
  auto token = std::make_shared<detail::SenderToken>();
  token->state = state;
  auto ctx = std::make_shared<WriterContext>(state, std::move(pool), std::move(redaction),
                                             std::move(options));
  asio::co_spawn(state->strand, writer_loop(ctx), [task, state](std::exception_ptr e) {
    // Whatever ended the task, senders are refused from now on.
    std::size_t dropped = 0;
    std::vector<std::shared_ptr<detail::RoomWaiter>> refused;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      dropped = state->queue.size();
      state->queue.clear();
      state->refuse_waiters(refused);
    }
    detail::complete_all(refused, detail::kWriterClosed);
    core::log_task_failure(
        kWriterTarget,
        fmt::format("audit writer failed; queue closed, {} queued events not written", dropped),
        e);
    task->finish();
  });
  return {WriterTask(task), AuditWriterHandle(std::move(token))};
}

}  // namespace quillbeck::audit
