/*
 * Decides whether a request fits the sliding-window limits and counts it if so. check() forms a
 * key per matching rule, finds or creates the bucket under it, ages out old samples and tests the
 * limits; recording waits until the loop has passed every rule. Times are signed nanoseconds
 * handled with saturating arithmetic. replace_rules() and prune_idle() remove buckets under the
 * same mutex.
 */
#include "policy/ratelimit.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/saturating.hpp"

namespace quillbeck::policy {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

std::int64_t ns_of(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A window above about 9.2 billion seconds does not fit in signed nanoseconds; it stays at the
// maximum instead of wrapping to a negative length that would age out samples at once.
std::int64_t window_ns(std::uint64_t secs) {
  return core::sat_mul(core::saturate_cast<std::int64_t>(secs), kNsPerSec);
}

// The time from now until the oldest sample leaves the window, in whole seconds rounded up.
std::uint64_t retry_after(std::int64_t oldest_ns, std::int64_t window, std::int64_t now_ns) {
  const std::int64_t free_at = core::sat_add(oldest_ns, window);
  if (free_at <= now_ns) return 0;
  const std::int64_t wait = core::sat_sub(free_at, now_ns);
  // With 800 ms left the quotient is 0 and the remainder adds 1. Adding the remainder separately
  // avoids the overflow that wait + 999'999'999 could cause near the maximum.
  return static_cast<std::uint64_t>(wait / kNsPerSec + (wait % kNsPerSec != 0 ? 1 : 0));
}

std::uint64_t saturate_u64(unsigned __int128 v) {
  return v > core::kU64Max ? core::kU64Max : static_cast<std::uint64_t>(v);
}

}  // namespace

std::string_view to_string(LimitKind k) noexcept {
  return k == LimitKind::kRequests ? "requests" : "tokens";
}

std::string scope_instance_key(std::string_view rule_id, const core::ScopePredicate& scope,
                               const core::ScopeAxes& axes) {
  std::string key;
  append_scope_instance_key(key, rule_id, scope, axes);
  return key;
}

void append_scope_instance_key(std::string& key, std::string_view rule_id,
                               const core::ScopePredicate& scope, const core::ScopeAxes& axes) {
  // assign() drops what the buffer held, since check() reuses one buffer for rule after rule.
  key.assign("id=");
  key += rule_id;
  auto part = [&](std::string_view name, std::string_view value) {
    key += '|';
    key += name;
    key += value;
  };
  if (scope.agent_id) part("agent=", axes.agent_id.as_str());
  if (scope.provider) part("provider=", axes.provider);
  if (scope.model_glob) part("model=", axes.model);
  if (scope.app) part("app=", axes.app.value_or(""));
  if (scope.key_id) part("key=", axes.key_id.value_or(""));
  if (!scope.tags.empty()) {
    std::vector<std::string_view> names;
    names.reserve(scope.tags.size());
    for (const auto& kv : scope.tags) names.push_back(kv.first);
    // Sorted so that the key does not depend on the order in which the tags are iterated;
    // otherwise the same instance could end up in two buckets.
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
      key += "|tag:";
      key += name;
      key += '=';
      if (auto it = axes.tags.find(name); it != axes.tags.end()) key += it->second;
    }
  }
}

void RateLimiter::Bucket::drop_older_than(std::int64_t now_ns, std::int64_t window) {
  // Samples are in order of admission, so the loop can stop at the first one still inside the
  // window. Both running totals shrink with each sample removed and must keep matching the deque.
  while (!samples.empty() && core::sat_sub(now_ns, samples.front().at_ns) >= window) {
    token_sum -= samples.front().tokens;
    request_count -= samples.front().requests;
    samples.pop_front();
  }
}

void RateLimiter::Bucket::admit(std::int64_t now_ns, std::uint64_t tokens, std::int64_t span) {
  std::uint64_t merged = 0;
  // The span is measured from the newest sample's first request, not its latest, or a steady
  // stream would extend one sample forever. With a span of 10 ms and a start at 0, a request at 6
  // ms joins and one at 12 ms opens a new sample. A token sum that would overflow 64 bits also
  // opens one.
  if (!samples.empty() &&
      (samples.back().at_ns == now_ns ||
       (samples.size() >= static_cast<std::size_t>(kWindowBuckets) &&
        core::sat_sub(now_ns, newest_start_ns) < span)) &&
      !__builtin_add_overflow(samples.back().tokens, tokens, &merged)) {
    Sample& s = samples.back();
    s.at_ns = now_ns;
    s.tokens = merged;
    ++s.requests;
  } else {
    samples.push_back({now_ns, tokens, 1});
    newest_start_ns = now_ns;
  }
  ++request_count;
  token_sum += tokens;
}

RateLimiter::RateLimiter(std::vector<RateLimit> rules) : rules_(std::move(rules)) {}

std::optional<RateLimited> RateLimiter::check(const core::ScopeAxes& axes,
                                              std::uint64_t input_tokens,
                                              std::uint64_t output_tokens, MonoTime now) {
  const std::uint64_t tokens = core::sat_add_u(input_tokens, output_tokens);
  const std::int64_t now_ns = ns_of(now);
  std::lock_guard lock(mu_);
  // The buckets the request will be counted in, each with the span its newest sample may gather
  // requests over.
  thread_local std::vector<std::pair<Bucket*, std::int64_t>> admitted;
  // A refusal returns early and leaves entries from that call behind, so they must be cleared
  // before any are used again.
  admitted.clear();
  for (const RateLimit& rule : rules_) {
    if (!rule.scope.matches(axes)) continue;
    const std::int64_t window = window_ns(rule.window_secs);
    // One key buffer per thread: a bucket that exists is found without allocating.
    thread_local std::string key;
    append_scope_instance_key(key, rule.id, rule.scope, axes);
    auto it = buckets_.find(std::string_view(key));
    if (it == buckets_.end()) {
      // Created before the limits are tested, so a refusal can leave an empty bucket, which
      // prune_idle() drops.
      it = buckets_.try_emplace(key).first;
      it->second.rule_id = rule.id;
    }
    Bucket& b = it->second;
    b.drop_older_than(now_ns, window);
    std::optional<LimitKind> tripped;
    // Requests are tested first, so a request over both limits reports kRequests. With a limit of
    // 3 and 2 counted, 3 > 3 is false and it passes; a limit of 0 refuses every request.
    if (rule.max_requests && core::sat_add_u(b.request_count, 1) > *rule.max_requests) {
      tripped = LimitKind::kRequests;
    } else if (rule.max_tokens &&
               core::sat_add_u(saturate_u64(b.token_sum), tokens) > *rule.max_tokens) {
      tripped = LimitKind::kTokens;
    }
    if (tripped) {
      const std::uint64_t retry =
          b.samples.empty() ? 0 : retry_after(b.samples.front().at_ns, window, now_ns);
      return RateLimited{rule.id, *tripped, retry};
    }
    // The pointer survives buckets added for later rules, because unordered_map does not move its
    // elements when it rehashes, and the lock keeps other calls from erasing them.
    admitted.emplace_back(&b, bucket_width(std::chrono::nanoseconds(window)).count());
  }
  for (const auto& [b, span] : admitted) b->admit(now_ns, tokens, span);
  return std::nullopt;
}

void RateLimiter::replace_rules(std::vector<RateLimit> rules) {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string_view> ids;
  for (const RateLimit& r : rules) ids.insert(r.id);
  // Selected by the stored rule_id, not by splitting the key, because an id may itself contain the
  // "|" separator.
  std::erase_if(buckets_, [&](const auto& kv) { return !ids.contains(kv.second.rule_id); });
  rules_ = std::move(rules);
}

void RateLimiter::prune_idle(MonoTime now) {
  std::lock_guard lock(mu_);
  std::uint64_t longest = 0;
  for (const RateLimit& r : rules_) longest = std::max(longest, r.window_secs);
  if (longest == 0) {
    buckets_.clear();
    return;
  }
  const std::int64_t window = window_ns(longest);
  const std::int64_t now_ns = ns_of(now);
  std::erase_if(buckets_, [&](const auto& kv) {
    const auto& s = kv.second.samples;
    // The back sample is the newest, so once it is too old for the longest window, no sample in
    // the bucket can count for any rule.
    return s.empty() || core::sat_sub(now_ns, s.back().at_ns) >= window;
  });
}

std::size_t RateLimiter::bucket_count() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::size_t RateLimiter::sample_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& kv : buckets_) n += kv.second.samples.size();
  return n;
}

}  // namespace quillbeck::policy
