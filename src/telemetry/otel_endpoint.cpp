/*
 * Turns environment variables into exporter settings and runs a background reader that posts a
 * registry's metrics to the configured URL. `start` checks the URL, builds a heap-held `State`,
 * spawns the `loop` coroutine on that state's event loop and gives the event loop a thread. From
 * then on `loop` sleeps until its next deadline and awaits `export_once`, which snapshots, encodes
 * and sends. The owner reaches the reader thread through the cancellation token: the destructor
 * cancels it, waits for `loop_done`, then stops the event loop and joins. `init_otel` installs the
 * registry globally only once the reader is running.
 */
#include "telemetry/otel_endpoint.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/redaction.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "telemetry/otlp_json.hpp"

namespace quillbeck::telemetry::otel_endpoint {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// A positive whole number of milliseconds, or nothing.
std::optional<std::chrono::milliseconds> millis(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  const auto* end = text->data() + text->size();
  // from_chars takes no leading blank or '+' and stops at the first character it cannot use, so
  // "1.5" ends at the '.' and fails `at != end`; a number too big for 64 bits sets `ec`. Zero is
  // refused because a zero interval would leave no wait between exports.
  const auto [at, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || at != end || v <= 0) return std::nullopt;
  return std::chrono::milliseconds(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "name=value,name=value" with percent-encoded values; malformed members are skipped.
std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view member = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // The first '=' splits, so a value may itself contain '='. Blanks are trimmed before decoding,
    // which lets an encoded blank survive: " x = %20a " gives name "x" and value " a".
    const auto eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = trim(member.substr(0, eq));
    auto value = http::percent_decode(trim(member.substr(eq + 1)), false);
    if (name.empty() || !value) continue;
    out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

auto log() { return core::logger(kLogTarget); }

}  // namespace

OtelSettings settings_from_env(std::string endpoint, const config::EnvLookup& env) {
  OtelSettings s;
  s.endpoint = std::move(endpoint);
  if (auto v = millis(env("OTEL_METRIC_EXPORT_INTERVAL"))) s.interval = *v;
  // The metrics variable wins, but one that `millis` refuses counts as unset: "soon" there and
  // "2500" in the general variable give 2500 ms.
  auto timeout = millis(env("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT"));
  if (!timeout) timeout = millis(env("OTEL_EXPORTER_OTLP_TIMEOUT"));
  if (timeout) s.timeout = *timeout;
  // Unlike the timeout, the fallback here depends only on presence: a metrics variable that is set
  // hides the general one even if none of its members parse.
  auto headers = env("OTEL_EXPORTER_OTLP_METRICS_HEADERS");
  if (!headers) headers = env("OTEL_EXPORTER_OTLP_HEADERS");
  if (headers) s.headers = parse_headers(*headers);
  return s;
}

std::string endpoint_for_log(std::string_view url) {
  const std::string mask(core::kRedactedMask);
  std::string out;
  const auto scheme_end = url.find("://");
  std::size_t authority = 0;
  if (scheme_end != std::string_view::npos) {
    authority = scheme_end + 3;
    out.append(url.substr(0, authority));
  }
  // Works on the raw text without parsing it, so it also copes with strings that are no URL;
  // without "://" the authority starts at index 0.
  const auto authority_end = url.find_first_of("/?#", authority);
  std::string_view host_part =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  // The last '@' is taken, so a password that contains '@' is masked whole. The '@' itself stays:
  // "u:p@collector" becomes the mask followed by "@collector".
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    out += mask;
    host_part.remove_prefix(at);
  }
  out.append(host_part);
  if (authority_end == std::string_view::npos) return out;
  std::string_view rest = url.substr(authority_end);
  const auto query = rest.find_first_of("?#");
  out.append(rest.substr(0, query));
  // Only the first '?' or '#' is kept and everything after it is masked, so "?k=v#f" hides the
  // fragment along with the query.
  if (query != std::string_view::npos) out += (rest[query] == '?' ? "?" : "#") + mask;
  return out;
}

struct MeterProvider::State {
  std::shared_ptr<metrics::MetricsRegistry> registry;
  OtelSettings settings;
  std::string endpoint_text;  // for log lines
  std::uint64_t start_unix_nano = 0;
  asio::io_context io;
  // Declared after `io` and so destroyed before it, since the client is built on that context's
  // executor. Optional because making it can fail after the state exists.
  std::optional<http::Client> client;
  core::CancellationToken stop;
  std::promise<void> loop_done;
  std::thread thread;
  bool failing = false;  // the last export failed; touched by the reader thread only

  http::Task<void> export_once();
  http::Task<void> loop();
  void failed(const std::string& why);
};

// Sets `failing`, which only a later successful export clears; that flag picks the log level. The
// text logged is `endpoint_text`, the masked form, not the URL requests go to.
void MeterProvider::State::failed(const std::string& why) {
  if (failing) {
    log()->debug("otel metrics export to {} failed again: {}", endpoint_text, why);
    return;
  }
  failing = true;
  log()->warn("otel metrics export to {} failed: {}", endpoint_text, why);
}

http::Task<void> MeterProvider::State::export_once() {
  const auto families = registry->snapshot();
  // Returns before a request is built and leaves `failing` alone, as an empty collection says
  // nothing about the collector.
  if (otlp_json::point_count(families) == 0) co_return;
  http::ClientRequest req;
  req.method = http::bhttp::verb::post;
  req.url = settings.endpoint;
  for (const auto& [name, value] : settings.headers) req.headers.set(name, value);
  // Set after the configured headers, so a content type given there is replaced.
  req.headers.set(http::bhttp::field::content_type, "application/json");
  req.body =
      otlp_json::encode(families, {start_unix_nano, unix_nanos(std::chrono::system_clock::now())});
  http::RequestOptions options;
  options.timeout = settings.timeout;
  options.cancel = stop;
  options.body_limit = 64 * 1024;
  auto answer = co_await client->send(std::move(req), options);
  if (!answer) {
    // A send cut short by shutdown is expected and is not reported as a failed export.
    if (!stop.is_cancelled()) failed(answer.error().to_string());
    co_return;
  }
  const unsigned status = answer->status();
  auto body = co_await answer->body();  // read whole so that the connection can be reused
  if (status < 200 || status >= 300) {
    failed("HTTP status " + std::to_string(status));
    co_return;
  }
  if (!body && !stop.is_cancelled()) {
    failed(body.error().to_string());
    co_return;
  }
  if (failing) {
    failing = false;
    log()->info("otel metrics export to {} succeeded again", endpoint_text);
  }
}

http::Task<void> MeterProvider::State::loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + settings.interval;
  for (;;) {
    timer.expires_at(next);
    // as_tuple delivers the timer's error code as a value, so a cancelled wait does not throw. The
    // `||` below resumes when either side finishes and cancels the other; the token is then
    // checked to learn which it was.
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop.cancelled();
    co_await (std::move(wait) || std::move(stopped));
    if (stop.is_cancelled()) co_return;
    co_await export_once();
    if (stop.is_cancelled()) co_return;
    // Deadlines advance from the previous deadline, not from the end of the export, so they do not
    // drift. With a 200 ms interval, an export that starts at 200 and ends at 650 makes 400
    // overdue; the next is set to 850 rather than sending a burst to catch up.
    next += settings.interval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + settings.interval;  // an export longer than the interval
  }
}

MeterProvider::MeterProvider(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<MeterProvider>, std::string> MeterProvider::start(
    std::shared_ptr<metrics::MetricsRegistry> registry, OtelSettings settings) {
  if (auto url = http::parse_url(settings.endpoint); !url) return core::Err(url.error());
  auto state = std::make_unique<State>();
  state->registry = std::move(registry);
  // Must come before `settings` is moved from on the next line.
  state->endpoint_text = endpoint_for_log(settings.endpoint);
  state->settings = std::move(settings);
  state->start_unix_nano = unix_nanos(std::chrono::system_clock::now());
  auto client = http::Client::make(state->io.get_executor());
  if (!client) return core::Err(client.error().to_string());
  state->client.emplace(std::move(*client));

  // The coroutine and the thread keep this raw pointer. It stays valid when `state` is moved into
  // the provider, because only the owning pointer moves.
  State* s = state.get();
  // Spawned before the thread starts, as `run()` returns at once when the context has no work. The
  // handler runs whether the loop returns or throws, so the destructor's wait on `loop_done` ends
  // in both cases.
  asio::co_spawn(s->io, s->loop(), [s](std::exception_ptr e) {
    core::log_task_failure(kLogTarget, "otel metrics reader ended", e);
    s->loop_done.set_value();
  });
  try {
    s->thread = std::thread([s] { s->io.run(); });
  } catch (const std::system_error& e) {
    return core::Err(std::string("start the metrics reader thread: ") + e.what());
  }
  ::pthread_setname_np(s->thread.native_handle(), "quillbeck-otel");
  return std::unique_ptr<MeterProvider>(new MeterProvider(std::move(state)));
}

MeterProvider::~MeterProvider() {
  if (!state_) return;
  state_->stop.cancel();
  if (state_->thread.joinable()) {
    // Waiting first lets the coroutine unwind on its own thread; stopping the context earlier
    // could leave it suspended and `loop_done` unset. The stop then makes `run()` return even if
    // other work is still queued.
    state_->loop_done.get_future().wait();
    state_->io.stop();
    state_->thread.join();
  }
}

metrics::MetricsRegistry& MeterProvider::registry() const { return *state_->registry; }
const OtelSettings& MeterProvider::settings() const { return state_->settings; }

core::Result<std::shared_ptr<MeterProvider>, core::StartupError> init_otel(
    const std::string& endpoint, const config::EnvLookup& env) {
  const std::string kContext = "build OTLP metrics exporter";
  auto registry = std::make_shared<metrics::MetricsRegistry>();
  auto provider = MeterProvider::start(registry, settings_from_env(endpoint, env));
  if (!provider) return core::Err(core::add_context(provider.error(), kContext));
  // If this fails, `provider` goes out of scope and its destructor stops the reader started above.
  if (!metrics::install_meter_provider(registry)) {
    return core::Err(
        core::add_context(std::string("a global meter provider is already installed"), kContext));
  }
  return std::shared_ptr<MeterProvider>(std::move(*provider));
}

}  // namespace quillbeck::telemetry::otel_endpoint
