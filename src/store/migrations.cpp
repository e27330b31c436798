/*
 * Brings a database up to the current schema by running SQL texts in version order and keeping a
 * row for each one that has run. run_migrations borrows one connection, checks every stored row
 * against the list it was given, and only then passes the missing entries to apply_one. That
 * function executes a text and records it under the same transaction, so schema and bookkeeping
 * move together. checksum ties the two phases together: its result is stored when a text is
 * applied and compared on later runs. Later texts alter or drop tables made by earlier ones, so
 * they work only in this order.
 */
#include "store/migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/crypto.hpp"
#include "core/time.hpp"

namespace quillbeck::store::migrations {
namespace {

// The texts below are hashed byte for byte: never edit one that has shipped.

constexpr std::string_view k1Initial = R"sql(
CREATE TABLE spend_events (
    id TEXT PRIMARY KEY,
    ts TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT,
    source TEXT NOT NULL,
    input_tokens INTEGER,
    output_tokens INTEGER,
    estimated_cost_cents INTEGER NOT NULL,
    actual_cost_cents INTEGER,
    decision TEXT NOT NULL,
    binding_caps TEXT NOT NULL DEFAULT '[]',
    tags TEXT NOT NULL DEFAULT '{}',
    request_id TEXT,
    upstream_status INTEGER,
    duration_ms INTEGER,
    outcome TEXT NOT NULL,
    schema_version INTEGER NOT NULL DEFAULT 1
) WITHOUT ROWID;
CREATE INDEX idx_spend_events_ts ON spend_events (ts);
CREATE INDEX idx_spend_events_agent_ts ON spend_events (agent_id, ts);
CREATE INDEX idx_spend_events_decision_ts ON spend_events (decision, ts) WHERE decision <> 'allowed';
CREATE INDEX idx_spend_events_provider_ts ON spend_events (provider, ts);

CREATE TABLE approvals (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    resolved_at TEXT,
    expires_at TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    requested_action TEXT NOT NULL,
    estimated_cost_cents INTEGER NOT NULL,
    justification TEXT,
    scope_predicate TEXT NOT NULL,
    ttl_seconds INTEGER NOT NULL DEFAULT 300,
    status TEXT NOT NULL,
    resolver_user_id TEXT,
    consumed_by_event_id TEXT REFERENCES spend_events (id)
);
CREATE INDEX idx_approvals_status_created ON approvals (status, created_at);
CREATE INDEX idx_approvals_expires ON approvals (expires_at) WHERE status = 'pending';

CREATE TABLE alert_deliveries (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    event_ref TEXT NOT NULL,
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempt_at TEXT,
    error TEXT
);
CREATE INDEX idx_alert_deliveries_status ON alert_deliveries (status, last_attempt_at);

CREATE TABLE stripe_wallets (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    scope_predicate TEXT NOT NULL,
    spend_limit_cents INTEGER,
    stripe_customer_id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE anomaly_baselines (
    agent_id TEXT NOT NULL,
    "window" TEXT NOT NULL,
    p50_cents INTEGER,
    p95_cents INTEGER,
    p99_cents INTEGER,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (agent_id, "window")
);

CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    user_id TEXT NOT NULL,
    ip TEXT,
    user_agent TEXT
);
CREATE INDEX idx_sessions_expires ON sessions (expires_at);

CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    bcrypt_hash TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'admin',
    created_at TEXT NOT NULL,
    last_login TEXT
);
)sql";

// AUTOINCREMENT keeps the id of a deleted row from being given out again. The partial index holds
// unresolved rows only, so a query can use it only if it also asks for resolved_ts IS NULL.
constexpr std::string_view k2AlertDeadletter = R"sql(
CREATE TABLE alert_deadletter (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    alert_kind TEXT NOT NULL,
    severity TEXT NOT NULL,
    transport TEXT NOT NULL,
    attempts INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    last_error TEXT NOT NULL,
    resolved_ts TEXT
);
CREATE INDEX alert_deadletter_unresolved_idx ON alert_deadletter (transport, ts) WHERE resolved_ts IS NULL;
)sql";

// The new columns are nullable and have no default, so rows stored earlier read NULL in all four.
// Those rows also stay out of the partial index.
constexpr std::string_view k3PeerInfo = R"sql(
ALTER TABLE spend_events ADD COLUMN peer_pid INTEGER;
ALTER TABLE spend_events ADD COLUMN peer_uid INTEGER;
ALTER TABLE spend_events ADD COLUMN peer_exe TEXT;
ALTER TABLE spend_events ADD COLUMN peer_app TEXT;
CREATE INDEX idx_spend_events_peer_app_ts ON spend_events (peer_app, ts) WHERE peer_app IS NOT NULL;
)sql";

// Users and sessions are dropped with their rows, not converted: user ids change from TEXT to
// INTEGER and the hash column is a different one. The new users table has no role column, which is
// what lets k8RbacRoles add one. The cascade from users to sessions takes effect only on
// connections that have SQLite's foreign key enforcement switched on.
constexpr std::string_view k4Auth = R"sql(
DROP INDEX IF EXISTS idx_sessions_expires;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS users;
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    pw_hash TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL
);
CREATE INDEX idx_sessions_user ON sessions (user_id);
CREATE INDEX idx_sessions_expires ON sessions (expires_at);
)sql";

// SQLite cannot drop a foreign key from an existing table, so approvals is rebuilt without the
// reference from consumed_by_event_id to spend_events: copy, drop, rename. Dropping the old table
// drops its indexes too, hence the two that are created again. The copy does not name the two new
// columns, so old rows get NULL in remaining_cents and 3600 in valid_for_seconds.
// approval_consumptions comes after the rename, when approvals is the rebuilt table.
constexpr std::string_view k5ConsumeLater = R"sql(
CREATE TABLE approvals_new (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    resolved_at TEXT,
    expires_at TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    requested_action TEXT NOT NULL,
    estimated_cost_cents INTEGER NOT NULL,
    justification TEXT,
    scope_predicate TEXT NOT NULL,
    ttl_seconds INTEGER NOT NULL DEFAULT 300,
    status TEXT NOT NULL,
    resolver_user_id TEXT,
    consumed_by_event_id TEXT,
    remaining_cents INTEGER,
    valid_for_seconds INTEGER NOT NULL DEFAULT 3600
);
INSERT INTO approvals_new (
    id, created_at, resolved_at, expires_at, agent_id, requested_action, estimated_cost_cents,
    justification, scope_predicate, ttl_seconds, status, resolver_user_id, consumed_by_event_id)
SELECT
    id, created_at, resolved_at, expires_at, agent_id, requested_action, estimated_cost_cents,
    justification, scope_predicate, ttl_seconds, status, resolver_user_id, consumed_by_event_id
FROM approvals;
DROP TABLE approvals;
ALTER TABLE approvals_new RENAME TO approvals;
CREATE INDEX idx_approvals_status_created ON approvals (status, created_at);
CREATE INDEX idx_approvals_expires ON approvals (expires_at) WHERE status = 'pending';

CREATE TABLE approval_consumptions (
    id TEXT PRIMARY KEY,
    approval_id TEXT NOT NULL REFERENCES approvals (id),
    request_id TEXT,
    amount_cents INTEGER NOT NULL,
    consumed_at TEXT NOT NULL,
    source TEXT NOT NULL
);
CREATE INDEX idx_consumptions_approval ON approval_consumptions (approval_id);
CREATE INDEX idx_approvals_status_expires ON approvals (status, expires_at);
)sql";

// Old baselines are discarded, since their percentile columns and (agent_id, window) key do not
// map to the new mean, variance and (agent_id, kind, bucket) key.
constexpr std::string_view k6AnomalyV2 = R"sql(
DROP TABLE IF EXISTS anomaly_baselines;
CREATE TABLE anomaly_baselines (
    agent_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    bucket TEXT NOT NULL,
    ewma_mean REAL NOT NULL,
    ewma_var REAL NOT NULL,
    sample_count INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (agent_id, kind, bucket)
);
CREATE TABLE anomaly_detections (
    id TEXT PRIMARY KEY,
    ts TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    severity TEXT NOT NULL,
    observed_cents INTEGER NOT NULL,
    baseline_mean_cents INTEGER NOT NULL,
    z_score REAL NOT NULL,
    message TEXT NOT NULL,
    request_id TEXT,
    window_start TEXT
);
CREATE INDEX idx_anomaly_detections_ts ON anomaly_detections (ts);
CREATE INDEX idx_anomaly_detections_agent ON anomaly_detections (agent_id, ts);
)sql";

// Nullable, so events recorded before this migration read NULL rather than a misleading 0.
constexpr std::string_view k7Ttft = R"sql(
ALTER TABLE spend_events ADD COLUMN ttft_ms INTEGER;
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default. That default also reaches the
// users already stored: each of them becomes 'admin'.
constexpr std::string_view k8RbacRoles = R"sql(
ALTER TABLE users ADD COLUMN role TEXT NOT NULL DEFAULT 'admin';
)sql";

// Deleting a team cascades to its members and agent assignments, but spend_events.team_id has no
// REFERENCES clause, so past events keep the id of a deleted team. With agent_id as primary key an
// agent belongs to at most one team. The key of team_members starts with team_id, so looking up by
// user needs the separate index.
constexpr std::string_view k9Teams = R"sql(
CREATE TABLE teams (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE team_members (
    team_id INTEGER NOT NULL REFERENCES teams (id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    PRIMARY KEY (team_id, user_id)
);
CREATE INDEX idx_team_members_user ON team_members (user_id);
CREATE TABLE agent_assignments (
    agent_id TEXT PRIMARY KEY,
    team_id INTEGER NOT NULL REFERENCES teams (id) ON DELETE CASCADE
);
ALTER TABLE spend_events ADD COLUMN team_id INTEGER;
CREATE INDEX idx_spend_events_team_ts ON spend_events (team_id, ts);
)sql";

// Users already stored read 0 here, as do later inserts that leave the column out.
constexpr std::string_view k10OidcExternalUsers = R"sql(
ALTER TABLE users ADD COLUMN external INTEGER NOT NULL DEFAULT 0;
)sql";

// Used for the bookkeeping checks only; errors from database calls are passed on as they come, so
// a caller can tell a mismatch by its kind.
DbError migration_error(std::string message) {
  return DbError{DbErrorKind::kMigration, 0, std::move(message)};
}

// Each return before the commit leaves the transaction uncommitted, so neither the SQL nor its
// bookkeeping row stays behind. After the commit the migration stands, even if this function still
// reports an error.
DbResult<void> apply_one(Connection& conn, const Migration& m) {
  // Taken before the transaction begins, so the measured time includes any wait for the lock. A
  // steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto tx = Transaction::begin(conn);
  if (!tx) return core::Err(std::move(tx).error());
  if (auto r = conn.exec(m.sql); !r) return core::Err(std::move(r).error());
  // The duration is not known until the commit is over, so the row starts with -1 and is updated
  // afterwards.
  auto ins = conn.prepare(
      "INSERT INTO _quillbeck_migrations (version, description, installed_on, success, checksum, "
      "execution_time) VALUES (?1, ?2, ?3, 1, ?4, -1)");
  if (!ins) return core::Err(std::move(ins).error());
  const std::string sum = checksum(m.sql);
  ins->bind(1, m.version).bind(2, m.description).bind(3, core::format_rfc3339(core::now_utc()));
  // The digest is raw bytes and may contain zeros, so it is bound as a blob with an explicit
  // length. SQLITE_TRANSIENT makes SQLite take its own copy.
  if (sqlite3_bind_blob(ins->native(), 4, sum.data(), static_cast<int>(sum.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return core::Err(conn.last_error());
  }
  if (auto r = ins->run(); !r) return core::Err(std::move(r).error());
  if (auto r = tx->commit(); !r) return core::Err(std::move(r).error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  // Runs outside the transaction so that the figure can include the commit. If it fails, the row
  // keeps -1, and a later run still accepts it because success and checksum are already in place.
  auto upd =
      conn.prepare("UPDATE _quillbeck_migrations SET execution_time = ?1 WHERE version = ?2");
  if (!upd) return core::Err(std::move(upd).error());
  upd->bind(1, static_cast<std::int64_t>(ns)).bind(2, m.version);
  return upd->run();
}

}  // namespace

// The version is the key stored in each database, so changing one that has been applied makes its
// row unknown and the next start fails. The description is stored and shown in errors but never
// compared. A new entry needs a higher version and a larger array size.
const std::array<Migration, 10> kMigrations = {{
    {20260430100000, "initial", k1Initial},
    {20260502120000, "alert deadletter", k2AlertDeadletter},
    {20260507180000, "add peer info", k3PeerInfo},
    {20260524120000, "auth", k4Auth},
    {20260612130000, "consume later", k5ConsumeLater},
    {20260613120000, "anomaly v2", k6AnomalyV2},
    {20260619120000, "add ttft", k7Ttft},
    {20260620120000, "rbac roles", k8RbacRoles},
    {20260620130000, "teams", k9Teams},
    {20260620140000, "oidc external users", k10OidcExternalUsers},
}};

// Returns the raw digest, not hex. The buffer has room for the largest digest OpenSSL produces,
// and len cuts the result to the 48 bytes that SHA-384 fills.
std::string checksum(std::string_view sql) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(sql.data(), sql.size(), md, &len, EVP_sha384(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

DbResult<void> run_migrations(const Pool& pool) { return run_migrations(pool, kMigrations); }

// All rows are checked before anything is applied, so a mismatch changes nothing beyond creating
// the bookkeeping table if it was absent. If a migration fails, those before it stay committed and
// the next call resumes with the ones still missing.
DbResult<void> run_migrations(const Pool& pool, std::span<const Migration> list) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  Connection& c = **conn;
  if (auto r = c.exec(
          "CREATE TABLE IF NOT EXISTS _quillbeck_migrations ("
          "version INTEGER PRIMARY KEY, description TEXT NOT NULL, installed_on TEXT NOT NULL, "
          "success INTEGER NOT NULL, checksum BLOB NOT NULL, execution_time INTEGER NOT NULL)");
      !r) {
    return core::Err(std::move(r).error().context("create migration bookkeeping"));
  }

  // The map sorts by version, so the order of the list does not matter; of two entries with the
  // same version the first is kept. It points into the caller's list, which must outlive the call.
  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : list) known.emplace(m.version, &m);

  auto applied =
      c.prepare("SELECT version, success, checksum FROM _quillbeck_migrations ORDER BY version");
  if (!applied) return core::Err(std::move(applied).error());
  std::map<std::int64_t, bool> done;
  while (true) {
    auto row = applied->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) break;
    const std::int64_t version = applied->int64(0);
    // apply_one inserts only 1, so a 0 was written by something else and its schema changes cannot
    // be relied on.
    if (applied->int64(1) == 0) {
      return core::Err(migration_error("migration " + std::to_string(version) +
                                       " is partially applied; fix and remove it manually"));
    }
    auto it = known.find(version);
    // This also stops a shorter list from running on a newer database: with the first four entries
    // and a database holding all ten, the fifth row, 20260612130000, ends the run here.
    if (it == known.end()) {
      return core::Err(migration_error("migration " + std::to_string(version) +
                                       " was previously applied but is missing in the resolved "
                                       "migrations"));
    }
    // Compared as raw bytes, so a blob of another length fails as well. Hex is used only to make
    // the message readable.
    const std::string stored = applied->blob(2);
    if (stored != checksum(it->second->sql)) {
      return core::Err(migration_error("migration " + std::to_string(version) +
                                       " was previously applied but has been modified (stored "
                                       "checksum " +
                                       core::hex_encode(stored) + ")"));
    }
    done.emplace(version, true);
  }
  // Lets go of the SELECT, so that no query on this connection is still held while the migrations
  // change the schema.
  applied = Statement();

  std::vector<const Migration*> todo;
  // Picks by absence, not by the highest applied version. With four of ten applied the other six
  // are queued; if only the second row were missing, that migration would run now, after later
  // ones.
  for (const auto& [version, m] : known) {
    if (!done.count(version)) todo.push_back(m);
  }
  for (const Migration* m : todo) {
    // The first failure ends the loop, since later texts may need what this one creates. The added
    // context names it, as in "apply migration 20260620130000 (teams)".
    if (auto r = apply_one(c, *m); !r) {
      return core::Err(std::move(r).error().context("apply migration " +
                                                    std::to_string(m->version) + " (" +
                                                    std::string(m->description) + ")"));
    }
  }
  return core::Ok{};
}

}  // namespace quillbeck::store::migrations
