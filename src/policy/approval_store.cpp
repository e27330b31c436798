/*
 * Keeps approval requests and their budgets in the approvals table, and each draw on a budget in
 * approval_consumptions. A row starts as pending and leaves that state once: to granted, denied,
 * timeout or expired. A granted row carries remaining_cents, which draws lower until it is
 * consumed or its time runs out. The updates name the state they start from in their WHERE clause,
 * so the database settles races between callers and the losing call simply changes no row.
 * Database failures come back as errors, while a missing row or a refused change is a plain false,
 * zero or empty optional.
 */
#include "policy/approval_store.hpp"

#include <chrono>
#include <limits>

namespace quillbeck::policy::approval_store {
namespace {

// The order here is a contract with grant_from_statement, which reads these columns by position 0
// to 7. A column added or moved here must be moved there too.
constexpr const char* kGrantColumns =
    "id, agent_id, requested_action, scope_predicate, estimated_cost_cents, remaining_cents, "
    "expires_at, status";

// Goes through the same formatter as the stored times, because the queries compare expires_at with
// this value as text. A different format on either side would break the ordering.
std::string now_text(const Clock& clock) { return core::format_rfc3339(clock.now()); }

// Runs a statement that reads at most one text column of one row.
store::DbResult<std::optional<std::string>> one_text(const store::Pool& pool,
                                                     const std::string& sql, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(sql);
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  // An empty optional stands for two cases, no such row and a NULL column, and callers cannot tell
  // them apart.
  if (!*row) return std::optional<std::string>();
  return st->opt_text(0);
}

// Binds params in list order to ?1, ?2 and so on, so the caller's list must follow the numbering
// in its SQL.
store::DbResult<std::uint64_t> changed_rows(const store::Pool& pool, const std::string& sql,
                                            std::initializer_list<std::string_view> params) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(sql);
  if (!st) return core::Err(std::move(st).error());
  int i = 1;
  for (auto p : params) st->bind(i++, p);
  if (auto r = st->run(); !r) return core::Err(std::move(r).error());
  // The count belongs to the connection's latest write, so it is read while this call still holds
  // the connection, before another user could write on it.
  return static_cast<std::uint64_t>((*conn)->changes());
}

// Works only on a statement that selects kGrantColumns and stands on a row, that is, after a step
// that returned one.
store::DbResult<GrantRow> grant_from_statement(const store::Statement& st) {
  return grant_from_tuple(st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4),
                          st.opt_int64(5), st.text(6), st.text(7));
}

// Appends to out without clearing it, which lets list_grants_for_panel collect two queries in one
// list. A single unreadable row ends the read with an error, and the rows before it are then
// already in out.
store::DbResult<void> read_grants(store::Statement& st, std::vector<GrantRow>& out) {
  while (true) {
    auto row = st.step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) return core::Ok{};
    auto g = grant_from_statement(st);
    if (!g) return core::Err(std::move(g).error());
    out.push_back(std::move(*g));
  }
}

}  // namespace

// Turns the parser's error into a DbError, so that a malformed stored time travels the same error
// path as a failed query.
store::DbResult<core::UtcTime> parse_rfc3339(std::string_view text) {
  auto t = core::parse_rfc3339(text);
  if (!t) return core::Err(store::DbError{store::DbErrorKind::kParse, 0, t.error().message});
  return *t;
}

store::DbResult<GrantRow> grant_from_tuple(std::string id, std::string agent_id,
                                           std::string requested_action,
                                           std::string scope_predicate,
                                           std::int64_t estimated_cost_cents,
                                           std::optional<std::int64_t> remaining_cents,
                                           std::string_view expires_at, std::string status) {
  // Parsed before the strings are moved into the row, because the error text still needs id.
  auto exp = parse_rfc3339(expires_at);
  if (!exp) return core::Err(std::move(exp).error().context("approval " + id + " expires_at"));
  return GrantRow{std::move(id),          std::move(agent_id),  std::move(requested_action),
                  std::move(scope_predicate), estimated_cost_cents, remaining_cents,
                  *exp,                   std::move(status)};
}

// Stores expires_at as the caller computed it; ttl_seconds is only recorded beside it.
// valid_for_seconds has no effect until mark_resolved grants the request. No budget is set here,
// so remaining_cents gets its value only with a grant.
store::DbResult<void> insert_pending(const store::Pool& pool, const ApprovalRow& row) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "INSERT INTO approvals (id, created_at, expires_at, agent_id, requested_action, "
      "estimated_cost_cents, justification, scope_predicate, ttl_seconds, valid_for_seconds, "
      "status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending')");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, row.id)
      .bind(2, core::format_rfc3339(row.created_at))
      .bind(3, core::format_rfc3339(row.expires_at))
      .bind(4, row.agent_id)
      .bind(5, row.requested_action)
      .bind(6, row.estimated_cost_cents)
      .bind(7, row.justification)
      .bind(8, row.scope_predicate)
      .bind(9, row.ttl_seconds)
      .bind(10, row.valid_for_seconds);
  return st->run();
}

store::DbResult<std::optional<std::string>> get_status(const store::Pool& pool,
                                                       std::string_view id) {
  return one_text(pool, "SELECT status FROM approvals WHERE id = ?1", id);
}

store::DbResult<std::optional<std::string>> get_agent_id(const store::Pool& pool,
                                                         std::string_view id) {
  return one_text(pool, "SELECT agent_id FROM approvals WHERE id = ?1", id);
}

// Oldest requests come first. The deadline is not looked at, so a request past expires_at is still
// listed until expire_stale has marked it. One malformed time fails the whole list and the error
// names the approval concerned.
store::DbResult<std::vector<ApprovalRow>> list_pending(const store::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "SELECT id, created_at, expires_at, agent_id, requested_action, estimated_cost_cents, "
      "justification, scope_predicate, ttl_seconds, valid_for_seconds FROM approvals "
      "WHERE status = 'pending' ORDER BY created_at ASC");
  if (!st) return core::Err(std::move(st).error());
  std::vector<ApprovalRow> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) break;
    const std::string id = st->text(0);
    auto created = parse_rfc3339(st->text(1));
    if (!created) return core::Err(std::move(created).error().context("approval " + id + " created_at"));
    auto expires = parse_rfc3339(st->text(2));
    if (!expires) return core::Err(std::move(expires).error().context("approval " + id + " expires_at"));
    out.push_back(ApprovalRow{id, *created, *expires, st->text(3), st->text(4), st->int64(5),
                              st->opt_text(6), st->text(7), st->int64(8), st->int64(9)});
  }
  return out;
}

// Returns true only for the call that moved the row out of pending; an unknown id or an already
// resolved request gives false and leaves the row untouched.
store::DbResult<bool> mark_resolved(const store::Pool& pool, std::string_view id, bool granted,
                                    std::optional<std::string> resolver_user_id,
                                    const Clock& clock) {
  // One clock reading serves both resolved_at and the grant's new expiry, so the validity period
  // starts exactly at the moment recorded as the resolution.
  const core::UtcTime now = clock.now();
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  if (!granted) {
    auto st = (*conn)->cached(
        "UPDATE approvals SET status = 'denied', resolved_at = ?2, resolver_user_id = ?3 "
        "WHERE id = ?1 AND status = 'pending'");
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, id).bind(2, core::format_rfc3339(now)).bind(3, resolver_user_id);
    if (auto r = st->run(); !r) return core::Err(std::move(r).error());
    return (*conn)->changes() > 0;
  }
  // The validity period has to be read first, since the new expiry is computed here and not in
  // SQL. The inner scope ends the reading statement before the update is prepared.
  std::int64_t valid_for = 0;
  {
    auto st = (*conn)->cached(
        "SELECT valid_for_seconds FROM approvals WHERE id = ?1 AND status = 'pending'");
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) return false;
    valid_for = st->int64(0);
  }
  // Granting gives expires_at a second meaning: it was the deadline for an answer and becomes the
  // end of the grant. With valid_for 3600, a request granted at 12:00:00 expires at 13:00:00,
  // whatever its old deadline was. The budget starts at the full estimate. Status is tested again
  // because another caller may have resolved the row since the read above; this call then changes
  // nothing and returns false.
  auto st = (*conn)->cached(
      "UPDATE approvals SET status = 'granted', resolved_at = ?2, resolver_user_id = ?3, "
      "remaining_cents = estimated_cost_cents, expires_at = ?4 "
      "WHERE id = ?1 AND status = 'pending'");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, id)
      .bind(2, core::format_rfc3339(now))
      .bind(3, resolver_user_id)
      .bind(4, core::format_rfc3339(core::plus_seconds(now, valid_for)));
  if (auto r = st->run(); !r) return core::Err(std::move(r).error());
  return (*conn)->changes() > 0;
}

// A withdrawn request ends as 'expired', the same status as a lapsed grant. What separates the two
// is remaining_cents, which is set only by a grant.
store::DbResult<bool> withdraw_pending(const store::Pool& pool, std::string_view id,
                                       const Clock& clock) {
  const std::string now = now_text(clock);
  auto changed = changed_rows(pool,
                              "UPDATE approvals SET status = 'expired', resolved_at = ?2 "
                              "WHERE id = ?1 AND status = 'pending'",
                              {id, now});
  if (!changed) return core::Err(std::move(changed).error());
  return *changed > 0;
}

// Closes unanswered requests whose deadline has passed and returns how many. The comparison is
// strict, so a request whose deadline equals the current time is left for a later call.
store::DbResult<std::uint64_t> expire_stale(const store::Pool& pool, const Clock& clock) {
  const std::string now = now_text(clock);
  return changed_rows(pool,
                      "UPDATE approvals SET status = 'timeout', resolved_at = ?1 "
                      "WHERE status = 'pending' AND expires_at < ?1",
                      {now});
}

// Leaves resolved_at alone, so it keeps the time of the grant. Grants without a budget are not
// touched.
store::DbResult<std::uint64_t> expire_granted(const store::Pool& pool, const Clock& clock) {
  const std::string now = now_text(clock);
  return changed_rows(pool,
                      "UPDATE approvals SET status = 'expired' WHERE status = 'granted' AND "
                      "remaining_cents IS NOT NULL AND expires_at < ?1",
                      {now});
}

// Lists the agent's grants that can still be drawn on, oldest first. It reserves nothing: another
// caller may use up a listed grant before this one draws, so the draw checks status, budget and
// expiry again.
store::DbResult<std::vector<GrantRow>> list_consumable(const store::Pool& pool,
                                                       std::string_view agent_id,
                                                       const Clock& clock) {
  const std::string now = now_text(clock);
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(std::string("SELECT ") + kGrantColumns +
                            " FROM approvals WHERE status = 'granted' AND agent_id = ?1 AND "
                            "remaining_cents IS NOT NULL AND expires_at > ?2 "
                            "ORDER BY created_at ASC");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, agent_id).bind(2, now);
  std::vector<GrantRow> out;
  if (auto r = read_grants(*st, out); !r) return core::Err(std::move(r).error());
  return out;
}

// Finds the row in whatever status it is, so the caller has to look at status, remaining_cents and
// expires_at before treating it as a usable grant.
store::DbResult<std::optional<GrantRow>> get_grant(const store::Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(std::string("SELECT ") + kGrantColumns +
                            " FROM approvals WHERE id = ?1");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  if (!*row) return std::optional<GrantRow>();
  auto g = grant_from_statement(*st);
  if (!g) return core::Err(std::move(g).error());
  return std::optional<GrantRow>(std::move(*g));
}

namespace {

// Draws amount_cents in full or not at all; an empty result means the grant is missing, not
// granted, expired or too small. From 100 cents, a draw of 60 leaves 40 and the status stays
// granted. Another 60 is then refused, while 40 leaves 0 and turns the row to consumed. The
// right-hand sides of SET see the old row, so each remaining_cents - ?2 is the same new balance.
// The amount must be positive, which the callers check, as a negative one would raise the budget.
store::DbResult<std::optional<DecrementResult>> decrement_on(store::Connection& conn,
                                                             std::string_view id,
                                                             std::int64_t amount_cents,
                                                             std::string_view request_id,
                                                             const std::string& now) {
  // The budget check and the draw are one statement: SQLite runs it under its write lock, so a
  // concurrent draw sees the reduced budget.
  auto st = conn.cached(
      "UPDATE approvals SET "
      "remaining_cents = remaining_cents - ?2, "
      "status = CASE WHEN remaining_cents - ?2 <= 0 THEN 'consumed' ELSE status END, "
      "consumed_by_event_id = CASE WHEN remaining_cents - ?2 <= 0 THEN ?3 "
      "ELSE consumed_by_event_id END "
      "WHERE id = ?1 AND status = 'granted' AND remaining_cents IS NOT NULL "
      "AND remaining_cents >= ?2 AND expires_at > ?4 "
      "RETURNING remaining_cents, status");
  if (!st) return core::Err(std::move(st).error());
  // An empty request id records none (a draw by the SDK check, which has no request yet).
  std::optional<std::string_view> by;
  if (!request_id.empty()) by = request_id;
  st->bind(1, id).bind(2, amount_cents).bind(3, by).bind(4, now);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  if (!*row) return std::optional<DecrementResult>();
  // RETURNING yields the values after the update, so these are the new balance and whether this
  // draw used it up. They are copied out before the statement is run on, because they belong to
  // the current row.
  DecrementResult out{st->int64(0), st->text(1) == kConsumed};
  if (auto done = st->run(); !done) return core::Err(std::move(done).error());
  return std::optional<DecrementResult>(out);
}

// Takes a connection and not the pool, so that draw_grant can write the record in the same
// transaction as the draw.
store::DbResult<void> insert_consumption_on(store::Connection& conn, const ConsumptionRow& row) {
  auto st = conn.cached(
      "INSERT INTO approval_consumptions (id, approval_id, request_id, amount_cents, consumed_at, "
      "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, row.id)
      .bind(2, row.approval_id)
      .bind(3, row.request_id)
      .bind(4, row.amount_cents)
      .bind(5, core::format_rfc3339(row.consumed_at))
      .bind(6, row.source);
  return st->run();
}

}  // namespace

// Lowers the budget without writing a consumption record; draw_grant does both. An amount of zero
// or less is answered like a refused draw, not as an error.
store::DbResult<std::optional<DecrementResult>> cas_decrement(const store::Pool& pool,
                                                              std::string_view id,
                                                              std::int64_t amount_cents,
                                                              std::string_view request_id,
                                                              const Clock& clock) {
  if (amount_cents <= 0) return std::optional<DecrementResult>();
  const std::string now = now_text(clock);
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  return decrement_on(**conn, id, amount_cents, request_id, now);
}

store::DbResult<void> insert_consumption(const store::Pool& pool, const ConsumptionRow& row) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  return insert_consumption_on(**conn, row);
}

store::DbResult<std::optional<DecrementResult>> draw_grant(const store::Pool& pool,
                                                           const ConsumptionRow& row,
                                                           std::string_view request_id,
                                                           const Clock& clock) {
  if (row.amount_cents <= 0) return std::optional<DecrementResult>();
  const std::string now = now_text(clock);
  return pool.transaction_blocking(
      [&](store::Connection& conn) -> store::DbResult<std::optional<DecrementResult>> {
        auto drawn = decrement_on(conn, row.approval_id, row.amount_cents, request_id, now);
        // A failed or refused draw leaves here, so no consumption is recorded for money that was
        // not taken.
        if (!drawn || !*drawn) return drawn;
        // The insert's error replaces the successful draw as the result, so the transaction sees a
        // failure and the caller is not told of a draw that lacks its record.
        if (auto r = insert_consumption_on(conn, row); !r) return core::Err(std::move(r).error());
        return drawn;
      });
}

// Fills in the request of a consumption recorded before there was one. A link already set is never
// overwritten: a second call for the same consumption changes nothing and returns 0.
store::DbResult<std::uint64_t> link_consumption_event(const store::Pool& pool,
                                                      std::string_view request_id,
                                                      std::string_view consumption_id) {
  return changed_rows(pool,
                      "UPDATE approval_consumptions SET request_id = ?1 "
                      "WHERE id = ?2 AND request_id IS NULL",
                      {request_id, consumption_id});
}

// Puts open grants first, oldest first, then the closed ones, newest first. The limit counts only
// the closed ones: with 3 open grants and a limit of 10, up to 13 rows come back. An open grant
// past its expiry still appears among the first group until expire_granted has run.
store::DbResult<std::vector<GrantRow>> list_grants_for_panel(const store::Pool& pool,
                                                             std::int64_t limit) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  std::vector<GrantRow> out;
  {
    auto st = (*conn)->cached(std::string("SELECT ") + kGrantColumns +
                              " FROM approvals WHERE status = 'granted' ORDER BY created_at ASC");
    if (!st) return core::Err(std::move(st).error());
    if (auto r = read_grants(*st, out); !r) return core::Err(std::move(r).error());
  }
  // The test on remaining_cents keeps out withdrawn requests, which are 'expired' too but never
  // had a budget. Neither a draw nor expire_granted changes resolved_at, so the closed grants are
  // sorted by when they were granted, not by when they ended.
  auto st = (*conn)->cached(std::string("SELECT ") + kGrantColumns +
                            " FROM approvals WHERE status IN ('consumed', 'expired') "
                            "AND remaining_cents IS NOT NULL ORDER BY resolved_at DESC LIMIT ?1");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, limit);
  if (auto r = read_grants(*st, out); !r) return core::Err(std::move(r).error());
  return out;
}

}  // namespace quillbeck::policy::approval_store
