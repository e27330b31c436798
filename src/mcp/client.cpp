/*
 * Turns each operation of the MCP tools into an HTTP exchange with the daemon and its answer into
 * a value or a ClientError. Policy and price reads go through get, approvals through post, and
 * both end in exchange, which returns an Answer for any status once the whole body is read. The
 * operation then judges the status and parses the body only on success. Calls share the two HTTP
 * clients, the bearer and the cancel token.
 */
#include "mcp/client.hpp"

#include <limits>

#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "http/status_text.hpp"
#include "http/url.hpp"

namespace quillbeck::mcp {
namespace {

using nlohmann::json;
using Kind = http::ClientError::Kind;

constexpr std::string_view kSnapshotPath = "/v1/policy/snapshot";
constexpr std::string_view kForecastPath = "/v1/policy/forecast";
constexpr std::string_view kApprovalsPath = "/v1/approvals";

http::Client make_client(const asio::any_io_executor& executor, const std::string& socket_path,
                         std::size_t max_idle) {
  http::ClientOptions o;
  o.unix_socket = socket_path;
  // Zero means no limit in these three timeouts; an approval held open by the daemon would
  // otherwise be cut off. Only idle connections expire.
  o.connect_timeout = std::chrono::milliseconds(0);
  o.head_timeout = std::chrono::milliseconds(0);
  o.body_pause_timeout = std::chrono::milliseconds(0);
  o.idle_timeout = std::chrono::seconds(90);
  o.max_idle_per_origin = max_idle;
  // Without TLS settings to load, making the client cannot fail.
  return *http::Client::make(executor, std::move(o));
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// Status, target and body go into the message, not the cause, because callers show only the
// message. The body can hold any bytes, hence the lossy conversion to UTF-8.
ClientError status_error(const UdsSnapshotClient::Answer& a, std::string_view target) {
  return ClientError{"daemon returned " + http::status_line_text(a.status) + " for " +
                         std::string(target) + ": " + core::utf8_lossy(a.body),
                     {}};
}

// The one JSON document of a body, read strictly (a key given twice is refused).
core::Result<json, ClientError> parse_document(std::string_view body, std::string message) {
  auto doc = core::parse_json(body);
  if (!doc) return core::Err(ClientError{std::move(message), doc.error().to_string()});
  return std::move(*doc);
}

core::Result<PriceRow, ClientError> read_price_row(std::string_view body) {
  auto doc = parse_document(body, "parse pricing JSON");
  if (!doc) return core::Err(std::move(doc).error());
  // An array such as [1, 2] is a valid document and gets past parse_document, so it is turned away
  // before members are read.
  if (!doc->is_object()) return core::Err(ClientError{"parse pricing JSON", "not an object"});
  PriceRow row;
  // A failed req shows up in finish, so the two calls need no checks of their own. Other members
  // are ignored; a missing, fractional or out-of-range price is an error.
  core::JsonRecordReader r(*doc, "", {"input_cents_per_1m", "output_cents_per_1m"});
  r.req("input_cents_per_1m", row.input_cents_per_1m);
  r.req("output_cents_per_1m", row.output_cents_per_1m);
  auto done = r.finish(row);
  if (!done) return core::Err(ClientError{"parse pricing JSON", done.error().to_string()});
  return *done;
}

core::Result<ApprovalOutcome, ClientError> read_outcome(std::string_view body) {
  constexpr std::string_view kMessage = "parse /v1/approvals JSON";
  auto doc = parse_document(body, std::string(kMessage));
  if (!doc) return core::Err(std::move(doc).error());
  if (!doc->is_object()) return core::Err(ClientError{std::string(kMessage), "not an object"});
  ApprovalOutcome out;
  core::JsonRecordReader r(*doc, "", {"decision", "approval_id"});
  r.req("decision", out.decision);
  r.req("approval_id", out.approval_id);
  auto done = r.finish(std::move(out));
  if (!done) return core::Err(ClientError{std::string(kMessage), done.error().to_string()});
  return std::move(*done);
}

}  // namespace

std::string encode_approval_request(const ReqApproval& request) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // body; plain json would sort the keys.
  nlohmann::ordered_json j;
  j["agent_id"] = request.agent_id;
  j["requested_action"] = request.requested_action;
  j["estimated_cost_cents"] = request.estimated_cost_cents;
  if (request.justification) {
    j["justification"] = *request.justification;
  } else {
    j["justification"] = nullptr;
  }
  j["ttl_seconds"] = request.ttl_seconds;
  if (request.provider) j["provider"] = *request.provider;
  if (request.model) j["model"] = *request.model;
  if (request.valid_for_seconds) j["valid_for_seconds"] = *request.valid_for_seconds;
  // Indent -1 gives the compact form. The replace handler writes U+FFFD for invalid UTF-8 in a
  // string, where the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Members are initialised in declared order, so socket_path_ is filled before both clients are
// made from it. The parameter of the same purpose has been moved from by then.
UdsSnapshotClient::UdsSnapshotClient(asio::any_io_executor executor, std::string socket_path,
                                     std::string bearer,
                                     std::optional<core::CancellationToken> cancel)
    : socket_path_(std::move(socket_path)),
      bearer_(std::move(bearer)),
      cancel_(std::move(cancel)),
      // The pool keeps every idle connection: there are never more than calls ran at once.
      pooled_(make_client(executor, socket_path_, std::numeric_limits<std::size_t>::max())),
      fresh_(make_client(executor, socket_path_, 0)) {}

// A ClientError from here means the exchange itself failed; an error status is still an Answer.
// stale, when given, is written only when send fails for a reason other than an unusable request,
// so the caller must initialise it.
Task<core::Result<UdsSnapshotClient::Answer, ClientError>> UdsSnapshotClient::exchange(
    http::Client& client, http::ClientRequest req, const std::string& target, bool* stale) {
  const bool is_get = req.method == bhttp::verb::get;
  http::RequestOptions opts;
  opts.cancel = cancel_;
  auto resp = co_await client.send(std::move(req), std::move(opts));
  if (!resp) {
    const auto& e = resp.error();
    if (e.kind == Kind::kInvalidRequest || e.kind == Kind::kInvalidUrl) {
      co_return core::Err(
          ClientError{is_get ? "build GET request" : "build POST request", e.to_string()});
    }
    if (stale != nullptr) *stale = e.kind == Kind::kClosedBeforeAnswer;
    co_return core::Err(ClientError{"daemon UDS call to " + target, e.to_string()});
  }
  const unsigned status = resp->status();
  auto body = co_await resp->body();
  // The head has arrived by now, so a failure in the body leaves stale false and get does not
  // repeat the request.
  if (!body) co_return core::Err(ClientError{"read response body", body.error().to_string()});
  co_return Answer{status, std::move(*body)};
}

Task<core::Result<UdsSnapshotClient::Answer, ClientError>> UdsSnapshotClient::get(
    std::string target) {
  http::ClientRequest req;
  req.method = bhttp::verb::get;
  req.url = target;
  req.headers.set(bhttp::field::authorization, "Bearer " + bearer_);
  bool stale = false;
  // req is passed as a copy because a second attempt needs it whole.
  auto first = co_await exchange(pooled_, req, target, &stale);
  // Any answer ends here, even a 500, and so does a failure that is not stale.
  if (first || !stale) co_return first;
  // The daemon closed the connection without answering: a kept-alive connection it had just
  // given up. The GET goes once more, on a new connection.
  co_return co_await exchange(fresh_, std::move(req), target, nullptr);
}

Task<core::Result<UdsSnapshotClient::Answer, ClientError>> UdsSnapshotClient::post(
    std::string target, std::string body) {
  http::ClientRequest req;
  req.method = bhttp::verb::post;
  req.url = target;
  req.headers.set(bhttp::field::authorization, "Bearer " + bearer_);
  req.headers.set(bhttp::field::content_type, "application/json");
  req.body = std::move(body);
  co_return co_await exchange(fresh_, std::move(req), target, nullptr);
}

Task<core::Result<json, ClientError>> UdsSnapshotClient::get_document(std::string target) {
  auto a = co_await get(target);
  if (!a) co_return core::Err(std::move(a).error());
  if (!success(a->status)) co_return core::Err(status_error(*a, target));
  co_return parse_document(a->body, "parse " + target + " JSON");
}

Task<core::Result<json, ClientError>> UdsSnapshotClient::snapshot() {
  co_return co_await get_document(std::string(kSnapshotPath));
}

Task<core::Result<json, ClientError>> UdsSnapshotClient::forecast() {
  co_return co_await get_document(std::string(kForecastPath));
}

Task<core::Result<std::optional<PriceRow>, ClientError>> UdsSnapshotClient::lookup_price(
    std::string provider, std::string model) {
  // Encoding keeps a value inside its parameter: the model m&x=1 becomes m%26x%3D1.
  std::string target = "/v1/pricing/lookup?provider=" + http::percent_encode(provider) +
                       "&model=" + http::percent_encode(model);
  auto a = co_await get(target);
  if (!a) co_return core::Err(std::move(a).error());
  // This comes before the success test, which would make 404 an error, and before parsing, since a
  // 404 body need not be JSON. The result is a success holding an empty optional.
  if (a->status == 404) co_return std::optional<PriceRow>();
  if (!success(a->status)) co_return core::Err(status_error(*a, target));
  auto row = read_price_row(a->body);
  if (!row) co_return core::Err(std::move(row).error());
  co_return std::optional<PriceRow>(*row);
}

Task<core::Result<ApprovalOutcome, ClientError>> UdsSnapshotClient::request_approval(
    ReqApproval request) {
  const std::string target(kApprovalsPath);
  auto a = co_await post(target, encode_approval_request(request));
  if (!a) co_return core::Err(std::move(a).error());
  if (!success(a->status)) co_return core::Err(status_error(*a, target));
  co_return read_outcome(a->body);
}

}  // namespace quillbeck::mcp
