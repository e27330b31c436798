/*
 * Reads and writes the alert settings and the label table, and sends a test alert through the
 * configured channel. The files are read anew for each request, in jobs on the state's pool, so an
 * edit on disk shows in the next answer without a restart. A write decodes the body, checks the
 * role, and hands a complete value to config::set_alerts or config::set_labels. Stored secrets
 * take part in the merge but leave in answers as has_ flags.
 */
#include "panel/routes_settings.hpp"

#include <boost/asio/this_coro.hpp>

#include "alerts/alert.hpp"
#include "alerts/email.hpp"
#include "alerts/slack.hpp"
#include "config/alerts_json.hpp"
#include "config/config_error.hpp"
#include "config/config_write.hpp"
#include "config/labels.hpp"
#include "config/schema.hpp"
#include "core/time.hpp"
#include "core/toml_record.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_common.hpp"

namespace quillbeck::panel::routes {
namespace {

using nlohmann::json;
using Answer = http::Task<http::Response>;

// The [alerts] section as config.toml holds it now; none when the file does not load.
config::AlertsConfig current_alerts(const std::filesystem::path& path) {
  auto c = config::Config::load_from_path(path);
  return c ? c->alerts : config::AlertsConfig{};
}

Answer get_alerts(AppState s) {
  // The job carries its own copy of the path, so it holds no reference into the coroutine while it
  // runs on the pool.
  auto a_job = [path = *s.config_path] { return current_alerts(path); };
  auto a = co_await s.pool.run(std::move(a_job));
  json email = nullptr;
  if (a.email) {
    const auto& e = *a.email;
    // The SMTP user name is shown, or null when unset; the password is reduced to has_smtp_pass.
    email = json{{"from", e.from},
                 {"has_smtp_pass", e.smtp_pass.has_value()},
                 {"smtp_host", e.smtp_host},
                 {"smtp_port", e.smtp_port},
                 {"smtp_user", e.smtp_user ? json(*e.smtp_user) : json(nullptr)},
                 {"to", e.to}};
  }
  co_return ok_json(json{{"email", std::move(email)},
                         {"has_slack_webhook", a.slack_webhook.has_value()},
                         {"has_webhook_url", a.webhook_url.has_value()}});
}

// Absent keys keep the stored value; an e-mail block without a password keeps the stored one.
config::AlertsConfig merge_alerts(config::AlertsConfig body, const config::AlertsConfig& cur) {
  config::AlertsConfig out;
  out.slack_webhook = body.slack_webhook ? body.slack_webhook : cur.slack_webhook;
  out.webhook_url = body.webhook_url ? body.webhook_url : cur.webhook_url;
  // The headers are taken as one block: a body with webhook_headers replaces the stored set and
  // does not merge it name by name.
  out.webhook_headers = body.webhook_headers ? body.webhook_headers : cur.webhook_headers;
  if (body.email) {
    // The new e-mail block replaces the old one except for the password. With "pw1" stored, a body
    // that changes the sender and gives no smtp_pass keeps "pw1", but one that leaves out
    // smtp_user drops the stored user.
    out.email = std::move(body.email);
    if (!out.email->smtp_pass && cur.email) out.email->smtp_pass = cur.email->smtp_pass;
  } else {
    out.email = cur.email;
  }
  return out;
}

// The body is read before the role is checked, so a malformed body gets its own error even from a
// caller who is not an admin. The merge runs inside the pool job, next to the write, because both
// touch the file.
Answer put_alerts(AppState s, http::Request& req) {
  auto body = co_await http::json_body(req);
  if (!body) co_return std::move(body).error();
  if (auto c = authz::require_admin(auth_layers::session_user(req)); !c)
    co_return std::move(c).error();
  auto decoded = config::alerts_from_json(*body);
  if (!decoded) {
    co_return detail_error(status::bad_request, "invalid_alerts", decoded.error().to_string());
  }
  // The job is mutable because it moves the decoded body into the merge, so it can be run once.
  auto written_job = [path = *s.config_path, b = std::move(*decoded)]() mutable {
    // config_write holds the file's edit lock for its own read and write; the merge reads the
    // file just before, so concurrent edits each write a whole, valid table.
    auto merged = merge_alerts(std::move(b), current_alerts(path));
    return config::set_alerts(path, merged);
  };
  auto written = co_await s.pool.run(std::move(written_job));
  if (!written) {
    co_return detail_error(status::bad_request, "invalid_alerts", written.error().to_string());
  }
  co_return ok_json(json{{"ok", true}});
}

// Failures of the test alert travel in this body through ok_json, just as success does; a caller
// has to read `ok` and not the status.
json test_answer(bool ok, std::string detail) {
  return json{{"detail", std::move(detail)}, {"ok", ok}};
}

// Slack is used when configured, otherwise e-mail. A generic webhook alone counts as no channel,
// and a failing Slack delivery does not fall back to e-mail.
Answer post_test_alert(AppState s, http::Request& req) {
  if (auto c = authz::require_admin(auth_layers::session_user(req)); !c)
    co_return std::move(c).error();
  auto a_job = [path = *s.config_path] { return current_alerts(path); };
  auto a = co_await s.pool.run(std::move(a_job));
  std::shared_ptr<alerts::Transport> transport;
  if (a.slack_webhook) {
    // The Slack transport is given the executor this coroutine runs on, while the e-mail transport
    // below gets the blocking pool.
    auto executor = co_await boost::asio::this_coro::executor;
    auto t = alerts::SlackTransport::make(*a.slack_webhook, executor);
    if (!t) co_return ok_json(test_answer(false, t.error()));
    transport = std::move(*t);
  } else if (a.email) {
    alerts::SmtpOptions options;
    // With no CA file in the state the option keeps its default.
    if (s.alert_ca_file) options.ca_file = s.alert_ca_file->string();
    auto t = alerts::EmailTransport::make(alerts::EmailConfig::from_settings(*a.email),
                                          s.pool.blocking(), std::move(options));
    if (!t) co_return ok_json(test_answer(false, "invalid email config: " + t.error().to_string()));
    transport = std::move(*t);
  } else {
    co_return ok_json(test_answer(false, "no alert channel configured"));
  }
  // The alert borrows the kill-switch kind, but no switch is touched; "(test)" stands where an
  // agent id would be.
  alerts::Alert alert;
  alert.ts = core::now_utc();
  alert.kind = alerts::AlertKind::kKillSwitchToggled;
  alert.severity = alerts::Severity::kInfo;
  alert.payload = json{{"agent_id", "(test)"}, {"message", "Quillbeck test alert"}};
  // One attempt, awaited: the e-mail transport runs its SMTP exchange on the blocking pool.
  auto delivered = co_await transport->deliver(alert);
  if (!delivered) co_return ok_json(test_answer(false, delivered.error().to_string()));
  co_return ok_json(test_answer(true, "alert delivered"));
}

// labels.toml as a flat table of strings; anything else (missing, unreadable, malformed) is empty.
config::LabelOverrides read_labels(const std::filesystem::path& path) {
  auto text = config::read_utf8_file(path);
  if (!text) return {};
  auto doc = core::parse_toml(*text);
  if (!doc) return {};
  config::LabelOverrides out;
  for (auto& [key, node] : core::toml_keys_in_document_order(*doc)) {
    const auto* v = node->as_string();
    // One value that is not a string empties the whole result, including entries already read: a =
    // "x" followed by b = 1 gives no labels.
    if (v == nullptr) return {};
    out.insert_or_assign(std::string(key), v->get());
  }
  return out;
}

Answer get_labels(AppState s) {
  auto labels_job = [path = *s.labels_path] { return read_labels(path); };
  auto labels = co_await s.pool.run(std::move(labels_job));
  json rows = json::object();
  for (const auto& [k, v] : labels) rows[k] = v;
  co_return ok_json(json{{"rows", std::move(rows)}});
}

Answer put_labels(AppState s, http::Request& req) {
  auto body = co_await http::json_body(req);
  if (!body) co_return std::move(body).error();
  if (auto c = authz::require_member_or_admin(auth_layers::session_user(req)); !c) {
    co_return std::move(c).error();
  }
  // The body must be an object whose values are all strings; a number, a null or an array at the
  // top is refused before the file is touched.
  auto labels = core::read_json_value<std::map<std::string, std::string>>(*body, "");
  if (!labels)
    co_return detail_error(status::bad_request, "invalid_labels", labels.error().to_string());
  config::LabelOverrides map(labels->begin(), labels->end());
  // The submitted map is written as the full table, so a label missing from the body is gone
  // afterwards; unlike the alert settings, nothing is merged.
  auto written_job = [path = *s.labels_path, m = std::move(map)] {
    return config::set_labels(path, m);
  };
  auto written = co_await s.pool.run(std::move(written_job));
  if (!written) {
    co_return detail_error(status::bad_request, "invalid_labels", written.error().to_string());
  }
  co_return ok_json(json{{"ok", true}});
}

}  // namespace

// The lambdas copy the state when the routes are mounted, so a later change to the caller's
// AppState object itself does not reach them; the router has to be built again.
void mount_settings(http::Router& router, const AppState& state) {
  router.get("/api/config/alerts", [state](http::Request&) { return get_alerts(state); });
  router.put("/api/config/alerts", [state](http::Request& req) { return put_alerts(state, req); });
  router.post("/api/alerts/test",
              [state](http::Request& req) { return post_test_alert(state, req); });
  router.get("/api/labels", [state](http::Request&) { return get_labels(state); });
  router.put("/api/labels", [state](http::Request& req) { return put_labels(state, req); });
}

}  // namespace quillbeck::panel::routes
