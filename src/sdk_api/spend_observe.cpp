// POST /v1/spend/observe: an SDK's report of what a call cost, turned into one audit event and,
// when it names the approval consumption its policy check drew, linked to that consumption.
#include <optional>

#include "core/log.hpp"
#include "policy/approval_store.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"
#include "sdk_api/peer_capture.hpp"
#include "sdk_api/request_body.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;

namespace {

// The report as read from JSON, before its ids are checked. The optional members keep "not
// reported" apart from zero. Source and outcome have initial values, but both are required fields,
// so the reader overwrites them.
struct SpendObserveRequest {
  std::string agent_id;
  std::string provider;
  std::optional<std::string> model;
  core::Source source = core::Source::kProxy;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  // Signed, and not range checked here: a report of -3 is recorded as -3.
  std::int64_t estimated_cost_cents = 0;
  std::optional<std::int64_t> actual_cost_cents;
  std::string decision;
  std::vector<std::string> binding_caps;
  core::TagMap tags;
  std::optional<std::string> request_id;
  std::optional<std::int32_t> upstream_status;
  std::optional<std::int64_t> duration_ms;
  core::Outcome outcome = core::Outcome::kSuccess;
  std::optional<std::string> consumption_id;
};

// A word of a fixed list, compared exactly.
template <class E, class Parse>
auto word(Parse parse, std::string_view what) {
  // The reader calls this lambda after `word` has returned, so it holds its own copy of the
  // parser. `what` is only a view, so the text behind it must outlive the lambda, as the string
  // literals passed below do. A value that is not a string fails in the first read; an unlisted
  // word such as "ok" for an outcome gives "unknown variant `ok`".
  return [parse, what](const nlohmann::json& v,
                       std::string_view path) -> core::Result<E, core::JsonReadError> {
    auto text = core::read_json_value<std::string>(v, path);
    if (!text) return core::Err{std::move(text).error()};
    auto parsed = parse(*text);
    if (!parsed) {
      return core::Err{core::JsonReadError{
          "unknown variant `" + *text + "`, expected one of the " + std::string(what) + " words",
          std::string(path)}};
    }
    return *parsed;
  };
}

// The name list, the struct and the reads below describe the same fields and have to be kept in
// step. None of the reads is checked on its own: a failure comes out of `finish`, which yields
// either the record or the error.
core::Result<SpendObserveRequest, core::JsonReadError> read_observe_request(const nlohmann::json& v) {
  core::JsonRecordReader r(
      v, "",
      {"agent_id", "provider", "model", "source", "input_tokens", "output_tokens",
       "estimated_cost_cents", "actual_cost_cents", "decision", "binding_caps", "tags",
       "request_id", "upstream_status", "duration_ms", "outcome", "consumption_id"});
  SpendObserveRequest out;
  r.req("agent_id", out.agent_id);
  r.req("provider", out.provider);
  r.opt("model", out.model);
  r.req("source", out.source, word<core::Source>(core::parse_source, "source"));
  r.opt("input_tokens", out.input_tokens);
  r.opt("output_tokens", out.output_tokens);
  r.req("estimated_cost_cents", out.estimated_cost_cents);
  r.opt("actual_cost_cents", out.actual_cost_cents);
  r.req("decision", out.decision);
  // The target is a plain vector, as the map below is a plain map, so an absent field leaves it
  // empty while an explicit null is refused.
  r.opt("binding_caps", out.binding_caps);
  r.opt("tags", out.tags);
  r.opt("request_id", out.request_id);
  r.opt("upstream_status", out.upstream_status);
  r.opt("duration_ms", out.duration_ms);
  r.req("outcome", out.outcome, word<core::Outcome>(core::parse_outcome, "outcome"));
  r.opt("consumption_id", out.consumption_id);
  return r.finish(std::move(out));
}

}  // namespace

// Checks run from the body's shape to the key to the ids, and nothing is queued until they have
// passed. The event is then offered to the audit queue, and only an accepted one goes on to the
// linking step, whose failure does not alter the 204.
Task<http::Response> spend_observe(const SdkApiState& state, http::Request& req) {
  // The body is read before the key is resolved, so a malformed report without a key gets the
  // body's error, not a 401.
  auto body = co_await read_record<SpendObserveRequest>(req, read_observe_request);
  if (!body) co_return std::move(body).error();
  auto key = resolve_key(req.headers(), state);
  if (!key) co_return unauthorized();
  auto agent = core::AgentId::parse(body->agent_id);
  if (!agent) co_return text(bhttp::status::bad_request, "invalid agent_id");
  std::optional<core::RequestId> request_id;
  if (body->request_id) {
    auto parsed = core::RequestId::parse(*body->request_id);
    if (!parsed) co_return text(bhttp::status::bad_request, "invalid request_id");
    request_id = std::move(*parsed);
  } else {
    // The generated id serves both the event and the consumption link, just as a reported one
    // would.
    request_id = core::RequestId::generate();
  }
  std::vector<core::CapId> caps;
  caps.reserve(body->binding_caps.size());
  for (const auto& c : body->binding_caps) {
    auto parsed = core::CapId::parse(c);
    // One bad cap id refuses the whole report, so no event carries a partial list.
    if (!parsed) co_return text(bhttp::status::bad_request, "invalid cap_id");
    caps.push_back(std::move(*parsed));
  }

  // The values are matched by position, and neighbours such as the two token counts share a type,
  // so a swap would still compile. The request id is copied, not moved, because the link below
  // needs it again. The team comes from the key, not from the body.
  core::AuditEvent event{*request_id,
                         state.clock->now(),
                         std::move(*agent),
                         std::move(body->provider),
                         std::move(body->model),
                         body->source,
                         body->input_tokens,
                         body->output_tokens,
                         body->estimated_cost_cents,
                         body->actual_cost_cents,
                         std::move(body->decision),
                         std::move(caps),
                         std::move(body->tags),
                         body->upstream_status,
                         body->duration_ms,
                         body->outcome,
                         std::nullopt,
                         std::nullopt,
                         key->team_id};
  if (const core::PeerInfo* peer = peer_capture::peer_of(req)) event.peer = *peer;

  // A report the queue cannot take is refused, so that the caller can send it again; a burst of
  // refusals is logged once.
  auto& refusing = state.audit_backpressure->refusing;
  // The event is moved away here. An absent audit handle is treated like a closed queue, so both
  // cases take the same refusal path.
  auto sent = state.audit
                  ? state.audit->try_send(std::move(event))
                  : core::Result<void, audit::SendError>(core::Err{audit::SendError::kClosed});
  if (!sent) {
    // `exchange` returns the earlier value, so only the request that turns the flag from false to
    // true logs, even when several are refused at once.
    if (!refusing.exchange(true)) {
      core::logger(kLogTarget)
          ->warn("spend observation refused: audit queue {}",
                 sent.error() == audit::SendError::kFull ? "full" : "closed");
    }
    co_return json_error(bhttp::status::service_unavailable, "audit_unavailable");
  }
  // An accepted event ends the burst, so the next refusal is logged again.
  refusing.store(false);

  // The event is already queued here, so an error answer would invite a resend and a second event.
  // Linking problems are therefore only logged.
  if (body->consumption_id && state.pool) {
    const store::Pool pool = *state.pool;
    const std::string rid = request_id->as_str();
    const std::string cid = *body->consumption_id;
    // The job captures its own copies of the pool handle and both ids, so it does not depend on
    // the request body. It passes the request id itself, as the audit row may not be written yet.
    auto job = [pool, rid, cid] {
      return policy::approval_store::link_consumption_event(pool, rid, cid);
    };
    auto linked = co_await pool.run(std::move(job));
    if (!linked) {
      core::logger(kLogTarget)->warn("link_consumption_event: {}", linked.error().to_string());
    } else if (*linked == 0) {
      // A count of zero means that no consumption with this id was waiting for a link, for example
      // because an earlier report had already linked it.
      core::logger(kLogTarget)->warn("no unlinked consumption to backfill consumption_id={}", cid);
    }
  }
  co_return http::Response::empty(bhttp::status::no_content);
}

}  // namespace quillbeck::sdk_api
