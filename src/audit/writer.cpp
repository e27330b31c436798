#include "audit/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "audit/log.hpp"
#include "audit/metrics_record.hpp"
#include "audit/otel_record.hpp"
#include "core/time.hpp"

namespace quillbeck::audit {

namespace asio = boost::asio;

namespace detail {

struct WriterState {
  WriterState(asio::any_io_executor ex, std::size_t cap)
      : capacity(std::max<std::size_t>(cap, 1)), strand(asio::make_strand(ex)), timer(strand) {}

  std::mutex mu;  // guards queue, closed and waiting
  std::deque<core::AuditEvent> queue;
  const std::size_t capacity;
  bool closed = false;
  bool waiting = false;  // the writer sleeps and must be woken by the next event

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only

  // Wakes the sleeping writer: cancels its timer on the strand.
  void wake(std::shared_ptr<WriterState> self) {
    asio::post(strand, [self = std::move(self)] { self->timer.cancel(); });
  }
};

// Closes the queue when the last sender goes.
struct SenderToken {
  std::shared_ptr<WriterState> state;
  ~SenderToken() {
    bool wake = false;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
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

const std::string kInsertSql =
    "INSERT INTO spend_events (id, ts, agent_id, provider, model, source, input_tokens, "
    "output_tokens, estimated_cost_cents, actual_cost_cents, decision, binding_caps, tags, "
    "request_id, upstream_status, duration_ms, outcome, peer_pid, peer_uid, peer_exe, peer_app, "
    "ttft_ms, team_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) ON CONFLICT(id) DO NOTHING";

// One event made ready for its row: team attributed, counted, tags redacted, texts built.
struct PreparedRow {
  core::AuditEvent event;
  std::string ts;
  std::string binding_caps;
  std::string tags;
};

std::string caps_json(const std::vector<core::CapId>& caps) {
  try {
    auto arr = nlohmann::json::array();
    for (const auto& c : caps) arr.push_back(c.as_str());
    return arr.dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

std::string tags_json(const core::TagMap& tags) {
  try {
    auto obj = nlohmann::json::object();
    for (const auto& [k, v] : tags) obj[k] = v;
    return obj.dump();
  } catch (const std::exception&) {
    return "{}";  // e.g. a value that is not valid UTF-8
  }
}

PreparedRow prepare_row(core::AuditEvent&& e, const core::RedactionConfig& redaction,
                        const AgentTeamResolver& resolver, store::Connection& conn) {
  if (!e.team_id) e.team_id = resolver.team_for_blocking(e.agent_id.as_str(), &conn);
  metrics_record::record_event(e);
  otel_record::record_event(e);
  redaction.apply(e.tags);
  PreparedRow row{std::move(e), {}, {}, {}};
  row.ts = core::format_rfc3339(row.event.ts);
  row.binding_caps = caps_json(row.event.binding_caps);
  row.tags = tags_json(row.event.tags);
  return row;
}

// Binds the row's texts without copying them: `r` outlives the statement's run.
store::DbResult<void> insert_row(store::Statement& st, const PreparedRow& r) {
  const auto& e = r.event;
  st.reset();
  st.bind_view(1, e.request_id.as_str())
      .bind_view(2, r.ts)
      .bind_view(3, e.agent_id.as_str())
      .bind_view(4, e.provider)
      .bind_view(5, e.model)
      .bind_view(6, core::to_string(e.source))
      .bind(7, e.input_tokens)
      .bind(8, e.output_tokens)
      .bind(9, e.estimated_cost_cents)
      .bind(10, e.actual_cost_cents)
      .bind_view(11, e.decision)
      .bind_view(12, r.binding_caps)
      .bind_view(13, r.tags)
      .bind_view(14, e.request_id.as_str());
  if (e.upstream_status) {
    st.bind(15, static_cast<std::int64_t>(*e.upstream_status));
  } else {
    st.bind_null(15);
  }
  st.bind(16, e.duration_ms).bind_view(17, core::to_string(e.outcome));
  if (e.peer) {
    st.bind(18, static_cast<std::int64_t>(e.peer->pid))
        .bind(19, static_cast<std::int64_t>(e.peer->uid))
        .bind_view(20, e.peer->exe)
        .bind_view(21, e.peer->app);
  } else {
    st.bind_null(18).bind_null(19).bind_null(20).bind_null(21);
  }
  st.bind(22, e.ttft_ms).bind(23, e.team_id);
  auto r2 = st.run();
  st.reset();  // drop the borrowed texts
  return r2;
}

// Writes the batch on the blocking pool; the writer waits for it before taking more events.
asio::awaitable<void> write_batch(const store::Pool& pool, std::vector<core::AuditEvent>& batch,
                                  const core::RedactionConfig& redaction,
                                  const AgentTeamResolver& resolver, const WriterOptions& options) {
  auto job = [&] { flush(pool, batch, redaction, resolver, options); };
  co_await pool.run(job);
  batch.clear();
}

asio::awaitable<void> writer_loop(std::shared_ptr<detail::WriterState> state, store::Pool pool,
                                  core::RedactionConfig redaction, WriterOptions options) {
  const AgentTeamResolver resolver = AgentTeamResolver::with_ttl(pool, options.team_ttl);
  const std::size_t batch_max = std::max<std::size_t>(options.batch_size, 1);
  std::vector<core::AuditEvent> batch;
  batch.reserve(batch_max);
  auto last_event = std::chrono::steady_clock::now();

  while (true) {
    std::size_t took = 0;
    bool ended = false;
    {
      std::lock_guard lock(state->mu);
      while (!state->queue.empty() && batch.size() < batch_max) {
        batch.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
        ++took;
      }
      ended = state->closed && state->queue.empty();
      // Sleep only on an empty queue: the flag is set under the lock that saw it empty, so the
      // next producer sees it and wakes us.
      state->waiting = took == 0 && !ended && batch.size() < batch_max;
    }
    if (took > 0) last_event = std::chrono::steady_clock::now();
    if (batch.size() >= batch_max) {
      co_await write_batch(pool, batch, redaction, resolver, options);
      continue;
    }
    if (ended) {
      if (!batch.empty()) co_await write_batch(pool, batch, redaction, resolver, options);
      co_return;
    }
    if (took > 0) continue;

    const auto deadline = last_event + options.idle_flush;
    if (batch.empty()) {
      state->timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      state->timer.expires_at(deadline);
    }
    auto wait = state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    {
      std::lock_guard lock(state->mu);
      state->waiting = false;
    }
    if (!batch.empty() && std::chrono::steady_clock::now() >= deadline) co_await write_batch(pool, batch, redaction, resolver, options);
  }
}

}  // namespace

void flush(const store::Pool& pool, std::vector<core::AuditEvent>& batch,
           const core::RedactionConfig& redaction, const AgentTeamResolver& resolver,
           const WriterOptions& options) {
  if (batch.empty()) return;
  auto log = core::logger(kWriterTarget);
  std::vector<PreparedRow> rows;
  bool prepared = false;
  auto backoff = options.first_backoff;
  const int attempts = std::max(options.max_attempts, 1);

  for (int attempt = 1;; ++attempt) {
    bool committed = false;
    {
      auto conn = pool.acquire();
      std::optional<store::Transaction> tx;
      if (!conn) {
        log->error("audit begin failed: {}", conn.error().message);
      } else if (auto t = store::Transaction::begin(**conn); !t) {
        log->error("audit begin failed: {}", t.error().message);
        conn->discard();
      } else {
        tx.emplace(std::move(*t));
      }
      if (tx) {
        if (!prepared) {
          rows.reserve(batch.size());
          for (auto& e : batch) rows.push_back(prepare_row(std::move(e), redaction, resolver, **conn));
          batch.clear();
          prepared = true;
        }
        {
          auto st = (*conn)->cached(kInsertSql);
          std::vector<PreparedRow> kept;
          kept.reserve(rows.size());
          for (auto& r : rows) {
            auto ok = st ? insert_row(*st, r) : store::DbResult<void>(core::Err(st.error()));
            if (ok) {
              kept.push_back(std::move(r));
            } else {
              log->error("audit insert failed: {}", ok.error().message);
            }
          }
          rows = std::move(kept);
        }
        if (auto c = tx->commit(); c) {
          committed = true;
        } else {
          log->error("audit commit failed: {}", c.error().message);
          tx.reset();  // rolls back
          conn->discard();
        }
      }
    }
    if (committed) break;
    if (attempt >= attempts) {
      const std::size_t lost = prepared ? rows.size() : batch.size();
      log->error("audit batch dropped after {} attempts: {} rows lost", attempt, lost);
      break;
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 4, std::chrono::seconds(1));
  }
  batch.clear();
}

core::Result<void, SendError> AuditWriterHandle::try_send(core::AuditEvent&& event) const {
  auto& state = token_->state;
  bool wake = false;
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return core::Err(SendError::kClosed);
    if (state->queue.size() >= state->capacity) return core::Err(SendError::kFull);
    state->queue.push_back(std::move(event));
    wake = std::exchange(state->waiting, false);
  }
  if (wake) state->wake(state);
  return core::Ok{};
}

asio::awaitable<void> WriterTask::join() const {
  auto state = state_;
  auto init = [state](auto handler) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> resume = [h, home] { asio::post(home, std::move(*h)); };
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
  asio::co_spawn(state->strand,
                 writer_loop(state, std::move(pool), std::move(redaction), std::move(options)),
                 [task](std::exception_ptr e) {
                   core::log_task_failure(kWriterTarget, "audit writer failed", e);
                   task->finish();
                 });
  return {WriterTask(task), AuditWriterHandle(std::move(token))};
}

}  // namespace quillbeck::audit
