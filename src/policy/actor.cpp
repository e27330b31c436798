#include "policy/actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <type_traits>
#include <variant>

#include "core/log.hpp"
#include "core/one_thread.hpp"
#include "core/saturating.hpp"
#include "policy/kill_switch.hpp"
#include "policy/mailbox.hpp"
#include "policy/match_cache.hpp"

namespace quillbeck::policy {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quillbeck_policy::actor";

struct Ack {};

template <class T>
using Reply = typename OneShot<T>::Sender;

// The request is held by pointer: a command is moved a dozen times on its way through the
// channel, and a pointer moves for nothing where the request's strings and tags would not.
struct EvaluateCmd {
  std::unique_ptr<SpendRequest> request;
  Reply<core::PolicyDecision> reply;
};
struct ReplaceStateCmd {
  PolicyState state;
  Reply<Ack> reply;
};
struct ReplaceFileCapsCmd {
  std::vector<Cap> caps;
  Reply<Ack> reply;
};
struct ReplaceBudgetCapsCmd {
  std::vector<Cap> caps;
  Reply<Ack> reply;
};
struct KillSwitchGlobalCmd {
  bool on = false;
  std::string reason;
  Reply<Ack> reply;
};
struct SnapshotCmd {
  Reply<SerializableSnapshot> reply;
};

// monostate first: channel messages must be default-constructible.
using PolicyCommand = std::variant<std::monostate, EvaluateCmd, ReplaceStateCmd, ReplaceFileCapsCmd,
                                   ReplaceBudgetCapsCmd, KillSwitchGlobalCmd, SnapshotCmd>;
using PolicyMailbox = Mailbox<PolicyCommand>;

// The state the actor's task owns.
class Actor {
 public:
  Actor(PolicyState initial, std::shared_ptr<GlobalKillSignal> kill_signal)
      : file_caps_(std::move(initial.caps)),
        kill_switch_(initial.kill_switch_global),
        kill_signal_(std::move(kill_signal)) {
    kill_signal_->set(kill_switch_);
    rebuild();
  }

  void handle(PolicyCommand& cmd) {
    std::visit([this](auto& c) { on(c); }, cmd);
  }

  // What an EvaluateCmd is answered with.
  core::PolicyDecision evaluate(SpendRequest&& request) {
    if (kill_switch_) return kill_switch_block(request.estimated_cents);
    const auto team = request.team_id;
    const auto estimate = request.estimated_cents;
    const core::ScopeAxes axes = std::move(request).axes();
    const std::vector<std::size_t>& matched = matches_.matched(axes, team, merged_);
    return evaluate_matched(matched, estimate, merged_, counters_, clock(), &cache_);
  }

  // A new run of queued commands begins: the next evaluation reads the clock afresh.
  void wake() { clock_uses_ = kEvaluationsPerReading; }

 private:
  void rebuild() {
    merged_ = merge_caps(file_caps_, key_caps_);
    cache_.assign(merged_.size(), nullptr);
    matches_.clear();
  }

  void on(std::monostate&) {}
  void on(EvaluateCmd& c) { c.reply.send(evaluate(std::move(*c.request))); }
  // One clock reading serves up to kEvaluationsPerReading evaluations handled back to back: they
  // are judged at that one instant, and book one entry per window between them instead of one
  // each. The run is short (a few dozen evaluations of the actor's time), so the instant is never
  // far behind the clock; any other command ends the run.
  EvalClock clock() {
    if (clock_uses_ >= kEvaluationsPerReading) {
      clock_ = EvalClock::now();
      clock_uses_ = 0;
    }
    ++clock_uses_;
    clock_.shared = clock_uses_ > 1;
    return clock_;
  }
  void on(ReplaceStateCmd& c) {
    wake();
    file_caps_ = std::move(c.state.caps);
    kill_switch_ = c.state.kill_switch_global;
    kill_signal_->set(kill_switch_);
    rebuild();
    c.reply.send(Ack{});
  }
  void on(ReplaceFileCapsCmd& c) {
    wake();
    file_caps_ = std::move(c.caps);
    rebuild();
    c.reply.send(Ack{});
  }
  void on(ReplaceBudgetCapsCmd& c) {
    wake();
    key_caps_ = std::move(c.caps);
    rebuild();
    c.reply.send(Ack{});
  }
  void on(KillSwitchGlobalCmd& c) {
    wake();
    kill_switch_ = c.on;
    kill_signal_->set(kill_switch_);
    core::logger(kTarget)->info("kill_switch_global={} reason={}", c.on, c.reason);
    c.reply.send(Ack{});
  }
  void on(SnapshotCmd& c) {
    wake();
    const EvalClock clock = EvalClock::now();
    SerializableSnapshot snap;
    snap.kill_switch_global = kill_switch_;
    snap.caps.reserve(merged_.size());
    for (const Cap& cap : merged_) {
      std::int64_t used = 0;
      if (auto it = counters_.find(cap.id); it != counters_.end()) {
        used = it->second.sum_in_window(cap.window_len(clock.utc), clock.mono);
      }
      snap.caps.push_back(SerializableCap{
          .id = cap.id.as_str(),
          .period = format_period(cap.period_secs),
          .limit_cents = cap.limit_cents,
          .used_cents = used,
          .remaining_cents = core::sat_sub(cap.limit_cents, used),
          .action = std::string(core::to_string(cap.action)),
          .reset = std::string(as_str(cap.reset)),
          .secs_until_reset = cap.secs_until_reset(clock.utc),
      });
    }
    c.reply.send(std::move(snap));
  }

  std::vector<Cap> file_caps_;
  std::vector<Cap> key_caps_;
  std::vector<Cap> merged_;
  std::vector<SpendWindowCounter*> cache_;  // counter of each merged cap, once looked up
  MatchCache matches_;                      // the merged caps each kind of request matches
  Counters counters_;
  bool kill_switch_ = false;
  std::shared_ptr<GlobalKillSignal> kill_signal_;  // kill_switch_ for waits outside the actor
  static constexpr int kEvaluationsPerReading = 32;
  EvalClock clock_{};
  int clock_uses_ = kEvaluationsPerReading;
};

// The actor while its task waits for the next command, for callers on its own thread; null
// while it runs, before it starts and once it has ended. Only read where the actor's io_context
// is run by one thread, and then only on that thread.
struct ParkedActor {
  Actor* actor = nullptr;
};

// Closes the mailbox when the actor's task ends, however it ends (the loop leaves, or the
// io_context destroys the suspended task), so that no caller waits on an actor that is gone.
struct CloseOnExit {
  PolicyMailbox box;
  std::shared_ptr<ParkedActor> parked;
  ~CloseOnExit() {
    parked->actor = nullptr;
    box.close();
  }
};

asio::awaitable<void> run_actor(PolicyMailbox box, PolicyState initial,
                                std::shared_ptr<GlobalKillSignal> kill_signal,
                                std::shared_ptr<ParkedActor> parked) {
  CloseOnExit guard{box, parked};
  Actor actor(std::move(initial), std::move(kill_signal));
  for (;;) {
    // Take what is queued without suspending; under load most commands are already waiting.
    while (box.try_receive([&](PolicyCommand cmd) { actor.handle(cmd); })) {
    }
    parked->actor = &actor;
    auto cmd = co_await box.receive();
    parked->actor = nullptr;
    if (!cmd) co_return;
    actor.wake();
    actor.handle(*cmd);
  }
}

asio::awaitable<void> close_on_stop(PolicyMailbox box, core::CancellationToken stop) {
  co_await stop.cancelled();
  box.close();
}

}  // namespace

struct PolicyEngine::Shared {
  Shared(asio::any_io_executor e, PolicyMailbox b, std::shared_ptr<GlobalKillSignal> k,
         std::shared_ptr<ParkedActor> p)
      : ex(std::move(e)),
        box(std::move(b)),
        kill_signal(std::move(k)),
        one_thread(core::one_thread_context(ex)),
        parked(std::move(p)) {}
  ~Shared() { box.close(); }  // the last handle is gone: the actor ends

  // The actor, when the caller may have it evaluate a request right here instead of through the
  // mailbox: the caller runs on the one thread of the actor's io_context, so the actor cannot
  // be running, and it waits for its next command with nothing sent before this call still
  // queued or on its way to it, so the request is judged exactly where the mailbox would have
  // put it, and nothing else runs until it is. The two posts of a round trip are saved.
  Actor* idle_actor_here() const {
    if (one_thread == nullptr || !one_thread->get_executor().running_in_this_thread()) {
      return nullptr;
    }
    return box.idle() ? parked->actor : nullptr;
  }

  asio::any_io_executor ex;
  PolicyMailbox box;
  std::shared_ptr<GlobalKillSignal> kill_signal;
  asio::io_context* one_thread;  // the actor's io_context when one thread alone runs it
  std::shared_ptr<ParkedActor> parked;
};

namespace {

using Shared = PolicyEngine::Shared;

template <class Cmd, class ReplySender>
PolicyCommand command(Cmd&& cmd, ReplySender reply) {
  cmd.reply = std::move(reply);
  return PolicyCommand(std::move(cmd));
}

PolicyCommand command(SpendRequest&& request, Reply<core::PolicyDecision> reply) {
  return EvaluateCmd{std::make_unique<SpendRequest>(std::move(request)), std::move(reply)};
}

// Cmd: a command without its reply, or the SpendRequest of an evaluation.
template <class R, class Cmd>
asio::awaitable<core::Result<R, PolicyError>> call(
    std::shared_ptr<Shared> sh, Cmd cmd, std::optional<core::CancellationToken> cancel = {}) {
  if constexpr (std::is_same_v<Cmd, SpendRequest>) {
    // A caller that already gave up (its token fired) takes the mailbox path, which books the
    // request and tells it the mailbox closed.
    if (!cancel || !cancel->is_cancelled()) {
      if (Actor* actor = sh->idle_actor_here()) {
        actor->wake();  // as for a command the actor wakes up to
        co_return actor->evaluate(std::move(cmd));
      }
    }
  }
  auto [tx, rx] = OneShot<R>::make(sh->ex);
  PolicyCommand msg = command(std::move(cmd), std::move(tx));
  // Queued at once when there is room, without a nested coroutine; else waits for room.
  auto sent = sh->box.try_send(msg);
  if (sent == PolicyMailbox::TrySend::kFull) {
    const bool queued = co_await sh->box.send(std::move(msg));
    sent = queued ? PolicyMailbox::TrySend::kQueued : PolicyMailbox::TrySend::kClosed;
  }
  if (sent != PolicyMailbox::TrySend::kQueued) co_return core::Err(PolicyError::mailbox_closed());
  // The caller's token (fired on any thread) gives up on the answer.
  core::CancelRegistration registration;
  if (cancel) registration = cancel->on_cancel([rx = rx] { rx.abandon(); });
  auto answer = co_await rx.receive();
  if (!answer) co_return core::Err(PolicyError::mailbox_closed());
  co_return std::move(*answer);
}

template <class R, class Cmd>
core::Result<R, PolicyError> call_blocking(const std::shared_ptr<Shared>& sh, Cmd cmd) {
  auto [tx, rx] = OneShot<R>::make(sh->ex);
  if (!sh->box.send_blocking(command(std::move(cmd), std::move(tx)))) {
    return core::Err(PolicyError::mailbox_closed());
  }
  auto answer = rx.receive_blocking();
  if (!answer) return core::Err(PolicyError::mailbox_closed());
  return std::move(*answer);
}

template <class T>
asio::awaitable<core::Result<void, PolicyError>> drop_ack(
    asio::awaitable<core::Result<T, PolicyError>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return core::Err(std::move(r).error());
  co_return core::Ok{};
}

core::Result<void, PolicyError> ack_to_void(core::Result<Ack, PolicyError> r) {
  if (!r) return core::Err(std::move(r).error());
  return core::Ok{};
}

}  // namespace

std::vector<Cap> merge_caps(const std::vector<Cap>& file_caps, const std::vector<Cap>& key_caps) {
  std::vector<Cap> merged;
  merged.reserve(file_caps.size() + key_caps.size());
  merged.insert(merged.end(), file_caps.begin(), file_caps.end());
  merged.insert(merged.end(), key_caps.begin(), key_caps.end());
  return merged;
}

PolicyEngine PolicyEngine::spawn(const asio::any_io_executor& ex, PolicyState initial,
                                 std::optional<core::CancellationToken> stop) {
  PolicyMailbox box(ex, kPolicyMailboxCapacity);
  auto kill_signal = std::make_shared<GlobalKillSignal>();
  // Set here too, so that the token is right before the actor's task first runs.
  kill_signal->set(initial.kill_switch_global);
  auto parked = std::make_shared<ParkedActor>();
  asio::co_spawn(ex, run_actor(box, std::move(initial), kill_signal, parked),
                 core::log_task_failure_handler(kTarget, "policy actor task failed"));
  if (stop)
    asio::co_spawn(ex, close_on_stop(box, *stop),
                   core::log_task_failure_handler(kTarget, "policy actor stop task failed"));
  return PolicyEngine(
      std::make_shared<Shared>(ex, std::move(box), std::move(kill_signal), std::move(parked)));
}

PolicyEngine::Task<core::PolicyDecision> PolicyEngine::evaluate(SpendRequest request) const {
  return call<core::PolicyDecision>(shared_, std::move(request));
}

PolicyEngine::Task<core::PolicyDecision> PolicyEngine::evaluate(
    SpendRequest request, core::CancellationToken cancel) const {
  return call<core::PolicyDecision>(shared_, std::move(request), std::move(cancel));
}

PolicyEngine::Task<void> PolicyEngine::replace_state(PolicyState state) const {
  return drop_ack(call<Ack>(shared_, ReplaceStateCmd{std::move(state), {}}));
}

PolicyEngine::Task<void> PolicyEngine::replace_file_caps(std::vector<Cap> caps) const {
  return drop_ack(call<Ack>(shared_, ReplaceFileCapsCmd{std::move(caps), {}}));
}

PolicyEngine::Task<void> PolicyEngine::replace_budget_caps(std::vector<Cap> caps) const {
  return drop_ack(call<Ack>(shared_, ReplaceBudgetCapsCmd{std::move(caps), {}}));
}

PolicyEngine::Task<void> PolicyEngine::kill_switch_global(bool on, std::string reason) const {
  return drop_ack(call<Ack>(shared_, KillSwitchGlobalCmd{on, std::move(reason), {}}));
}

PolicyEngine::Task<SerializableSnapshot> PolicyEngine::snapshot() const {
  return call<SerializableSnapshot>(shared_, SnapshotCmd{});
}

core::CancellationToken PolicyEngine::global_kill() const { return shared_->kill_signal->token(); }

core::Result<void, PolicyError> PolicyEngine::replace_state_blocking(PolicyState state) const {
  return ack_to_void(call_blocking<Ack>(shared_, ReplaceStateCmd{std::move(state), {}}));
}

core::Result<void, PolicyError> PolicyEngine::replace_file_caps_blocking(
    std::vector<Cap> caps) const {
  return ack_to_void(call_blocking<Ack>(shared_, ReplaceFileCapsCmd{std::move(caps), {}}));
}

core::Result<void, PolicyError> PolicyEngine::replace_budget_caps_blocking(
    std::vector<Cap> caps) const {
  return ack_to_void(call_blocking<Ack>(shared_, ReplaceBudgetCapsCmd{std::move(caps), {}}));
}

core::Result<core::PolicyDecision, PolicyError> PolicyEngine::evaluate_blocking(
    SpendRequest request) const {
  return call_blocking<core::PolicyDecision>(shared_, std::move(request));
}

}  // namespace quillbeck::policy
