#pragma once
// RateLimiter: how many requests, and how many estimated tokens, the requests a rule selects may
// spend within its sliding window, counted separately for every combination of the request
// values the rule's scope names (a scope instance: a rule whose scope names agent_id "*" limits
// each agent on its own).
//
// check() tests every matching rule first and records the request in all of them only when none
// trips, so a refused request is counted nowhere. Each bucket keeps running request and token
// counts beside its samples, so a check costs time in proportion to the samples that age out, not
// to the samples in the window.
//
// A bucket keeps one sample per admitted request until it holds kWindowBuckets samples; past
// that, a request admitted less than bucket_width(window) after the first request of the newest
// sample joins that sample, which then carries the instant of its newest request (as the spend
// windows do). A sample leaves the window with its newest request, so its older requests leave up
// to one span late and never early: counts and retry-after values are exact or too high, and a
// rule errs only toward refusing.
//
// Thread-safe: one mutex over the rules and buckets, held for the whole of each call (never
// across an await), so a check's test-then-record is atomic and sees either the old or the new
// rule set.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/scope.hpp"
#include "core/tag_map.hpp"
#include "policy/counter.hpp"
#include "policy/ratelimits_file.hpp"

namespace quillbeck::policy {

enum class LimitKind { kRequests, kTokens };
// "requests", "tokens"
std::string_view to_string(LimitKind k) noexcept;

struct RateLimited {
  std::string rule_id;
  LimitKind kind = LimitKind::kRequests;
  // Whole seconds (rounded up) until the oldest sample of the tripped bucket leaves its window;
  // 0 when the bucket is empty or that moment has passed.
  std::uint64_t retry_after_secs = 0;
  friend bool operator==(const RateLimited&, const RateLimited&) = default;
};

// "id=<rule>" then, for each axis the scope sets, the request's own value: "agent=", "provider=",
// "model=", "app=", "key=", and "tag:<k>=" per tag key the scope names (keys in byte order),
// joined with "|".
std::string scope_instance_key(std::string_view rule_id, const core::ScopePredicate& scope,
                               const core::ScopeAxes& axes);
// The same, written into `out` (cleared first), so that a caller can reuse one buffer.
void append_scope_instance_key(std::string& out, std::string_view rule_id,
                               const core::ScopePredicate& scope, const core::ScopeAxes& axes);

class RateLimiter {
 public:
  explicit RateLimiter(std::vector<RateLimit> rules);

  // None when the request may proceed (it is then counted in every matching rule), else the
  // first matching rule, in file order, that the request would take past a limit.
  std::optional<RateLimited> check(const core::ScopeAxes& axes, std::uint64_t input_tokens,
                                   std::uint64_t output_tokens, MonoTime now);
  // New rules; buckets of rules whose id stays keep their samples, the others go.
  void replace_rules(std::vector<RateLimit> rules);
  // Drops buckets that are empty or whose newest sample is at least the longest window old (all
  // buckets when there are no rules).
  void prune_idle(MonoTime now);

  std::size_t bucket_count() const;
  // The samples held over all buckets.
  std::size_t sample_count() const;

 private:
  // The requests admitted from the sample's first instant up to at_ns (its newest).
  struct Sample {
    std::int64_t at_ns;
    std::uint64_t tokens;
    std::uint64_t requests;
  };
  struct Bucket {
    std::string rule_id;  // the rule the bucket counts for
    std::deque<Sample> samples;
    std::int64_t newest_start_ns = 0;  // the first request of samples.back()
    std::uint64_t request_count = 0;   // over the samples
    unsigned __int128 token_sum = 0;   // over the samples
    void drop_older_than(std::int64_t now_ns, std::int64_t window_ns);
    void admit(std::int64_t now_ns, std::uint64_t tokens, std::int64_t span_ns);
  };

  mutable std::mutex mu_;  // guards rules_ and buckets_
  std::vector<RateLimit> rules_;
  std::unordered_map<std::string, Bucket, core::TransparentStringHash, std::equal_to<>> buckets_;
};

}  // namespace quillbeck::policy
