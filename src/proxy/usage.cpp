#include "proxy/usage.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/saturating.hpp"
#include "proxy/json_scan.hpp"

namespace quillbeck::proxy {

Wire wire_of(std::string_view provider) noexcept {
  return provider == "anthropic" ? Wire::kAnthropic : Wire::kOpenAi;
}

namespace {

bool named(const http::SseEvent& ev, std::string_view name) { return ev.event == name; }

// Whether `data` holds the quoted name "usage": a Horspool search, whose table is built once,
// mostly steps over several bytes at a time where a search for the first byte would stop at
// every quote.
bool names_usage(std::string_view data) {
  static constexpr std::string_view kName = "\"usage\"";
  static const std::boyer_moore_horspool_searcher searcher(kName.begin(), kName.end());
  return std::search(data.begin(), data.end(), searcher) != data.end();
}

// The counts put together: the whole prompt as the input count, and its cached parts.
Usage compose(Wire wire, const UsageCounts& c) {
  Usage u;
  u.output_tokens = c.output;
  if (wire == Wire::kOpenAi) {
    u.input_tokens = c.input;
    if (c.input && c.cached) u.cache.read = std::min(*c.cached, *c.input);
    return u;
  }
  std::optional<std::int64_t> write = c.cache_write;
  if (!write && (c.cache_write_5m || c.cache_write_1h)) {
    write = core::sat_add(c.cache_write_5m.value_or(0), c.cache_write_1h.value_or(0));
  }
  if (c.input || write || c.cache_read) {
    u.input_tokens = core::sat_add(core::sat_add(c.input.value_or(0), write.value_or(0)),
                                   c.cache_read.value_or(0));
  }
  u.cache.write = write.value_or(0);
  u.cache.write_1h = std::min(c.cache_write_1h.value_or(0), u.cache.write);
  u.cache.read = c.cache_read.value_or(0);
  return u;
}

// A count from a number's text: an integer (no fraction, no exponent) from 0 to 2^63-1; "-0"
// is 0, as it is for a parsed document.
std::optional<std::int64_t> count_of(std::string_view text) {
  if (text == "-0") return 0;
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;  // a sign, a fraction or an exponent
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// The counts one `usage` object gives, by the last value of each name. Three members are
// objects holding counts of their own: `prompt_tokens_details` and `input_tokens_details`
// (`cached_tokens`) and `cache_creation` (`ephemeral_5m_input_tokens`,
// `ephemeral_1h_input_tokens`).
struct NamedCounts {
  enum Name {
    kPromptTokens,
    kInputTokens,
    kCompletionTokens,
    kOutputTokens,
    kCacheCreation,
    kCacheRead,
    kPromptCached,  // prompt_tokens_details.cached_tokens
    kInputCached,   // input_tokens_details.cached_tokens
    kWrite5m,       // cache_creation.ephemeral_5m_input_tokens
    kWrite1h,       // cache_creation.ephemeral_1h_input_tokens
    kNames
  };
  // Members whose value is an object of counts.
  enum Nested { kNone, kPromptDetails, kInputDetails, kCacheCreationObject };
  std::optional<std::int64_t> value[kNames];

  // The last key scanned, decoded into `buf` only when it holds an escape (the raw text is a
  // view into the body, valid while the body is).
  static std::string_view key_of(const JsonScanner& s, std::string& buf) {
    if (!s.raw_has_escape()) return s.raw();
    buf = s.decode();
    return buf;
  }
  static int name_of(std::string_view key) {
    if (key == "prompt_tokens") return kPromptTokens;
    if (key == "input_tokens") return kInputTokens;
    if (key == "completion_tokens") return kCompletionTokens;
    if (key == "output_tokens") return kOutputTokens;
    if (key == "cache_creation_input_tokens") return kCacheCreation;
    if (key == "cache_read_input_tokens") return kCacheRead;
    return -1;
  }
  static Nested nested_of(std::string_view key) {
    if (key == "prompt_tokens_details") return kPromptDetails;
    if (key == "input_tokens_details") return kInputDetails;
    if (key == "cache_creation") return kCacheCreationObject;
    return kNone;
  }
  // The slot of a count inside a nested object, or -1.
  static int inner_name_of(Nested n, std::string_view key) {
    switch (n) {
      case kPromptDetails: return key == "cached_tokens" ? kPromptCached : -1;
      case kInputDetails: return key == "cached_tokens" ? kInputCached : -1;
      case kCacheCreationObject:
        if (key == "ephemeral_5m_input_tokens") return kWrite5m;
        if (key == "ephemeral_1h_input_tokens") return kWrite1h;
        return -1;
      case kNone: return -1;
    }
    return -1;
  }
  void reset(Nested n) {
    switch (n) {
      case kPromptDetails: value[kPromptCached].reset(); break;
      case kInputDetails: value[kInputCached].reset(); break;
      case kCacheCreationObject:
        value[kWrite5m].reset();
        value[kWrite1h].reset();
        break;
      case kNone: break;
    }
  }

  UsageCounts counts(Wire wire) const {
    UsageCounts c;
    if (wire == Wire::kAnthropic) {
      c.input = value[kInputTokens];
      c.output = value[kOutputTokens];
      c.cache_write = value[kCacheCreation];
      c.cache_read = value[kCacheRead];
      c.cache_write_5m = value[kWrite5m];
      c.cache_write_1h = value[kWrite1h];
      return c;
    }
    c.input = value[kPromptTokens] ? value[kPromptTokens] : value[kInputTokens];
    c.output = value[kCompletionTokens] ? value[kCompletionTokens] : value[kOutputTokens];
    c.cached = value[kPromptCached] ? value[kPromptCached] : value[kInputCached];
    return c;
  }
};

// Reads one value of a `usage` member into its slot: a count, or an object of counts.
// False on a scan error.
bool read_member(JsonScanner& s, std::string_view key, NamedCounts& counts) {
  auto t = s.next();
  if (const int name = NamedCounts::name_of(key); name >= 0) {
    counts.value[name] = t == JsonScanner::Token::kNumber ? count_of(s.raw()) : std::nullopt;
    return s.skip_value(t);
  }
  const auto nested = NamedCounts::nested_of(key);
  if (nested == NamedCounts::kNone) return s.skip_value(t);
  counts.reset(nested);
  if (t != JsonScanner::Token::kBeginObject) return s.skip_value(t);
  for (;;) {
    t = s.next();
    if (t == JsonScanner::Token::kEndObject) return true;
    if (t != JsonScanner::Token::kKey) return false;
    std::string buf;
    const int name = NamedCounts::inner_name_of(nested, NamedCounts::key_of(s, buf));
    t = s.next();
    if (name >= 0) {
      counts.value[name] = t == JsonScanner::Token::kNumber ? count_of(s.raw()) : std::nullopt;
    }
    if (!s.skip_value(t)) return false;
  }
}

// Reads the value of a `usage` member into `slot`: its counts when it is an object, else none
// (the last value of a repeated name wins). False on a scan error.
bool read_usage_value(JsonScanner& s, std::optional<NamedCounts>& slot) {
  auto t = s.next();
  slot.reset();
  if (t != JsonScanner::Token::kBeginObject) return s.skip_value(t);
  slot.emplace();
  std::string buf;
  for (;;) {
    t = s.next();
    if (t == JsonScanner::Token::kEndObject) return true;
    if (t != JsonScanner::Token::kKey) return false;
    if (!read_member(s, NamedCounts::key_of(s, buf), *slot)) return false;
  }
}

// The `usage` objects of one JSON object text: its own and the one inside its member `parent`
// (when given), each by the last value of its name.
struct FoundUsage {
  std::optional<NamedCounts> top;
  std::optional<NamedCounts> inner;
};

// Scanned, not parsed into a document: the text is read for one or two members, and this runs
// on the I/O thread for every answer. Same results as reading the parsed document (but for a
// number too large for a double elsewhere in the text, which is JSON all the same here); nullopt
// when the text is not one JSON object (a syntax error anywhere, trailing bytes, another value).
// A leading UTF-8 byte order mark is passed over, as JSON readers may (RFC 8259 §8.1).
std::optional<FoundUsage> find_usage(std::string_view text, std::string_view parent) {
  using Token = JsonScanner::Token;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonScanner s(text);
  if (s.next() != Token::kBeginObject) return std::nullopt;
  FoundUsage out;
  for (;;) {
    auto t = s.next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return std::nullopt;
    if (s.equals("usage")) {
      if (!read_usage_value(s, out.top)) return std::nullopt;
      continue;
    }
    if (parent.empty() || !s.equals(parent)) {
      if (!s.skip_value(s.next())) return std::nullopt;
      continue;
    }
    out.inner.reset();
    t = s.next();
    if (t != Token::kBeginObject) {
      if (!s.skip_value(t)) return std::nullopt;
      continue;
    }
    for (;;) {
      t = s.next();
      if (t == Token::kEndObject) break;
      if (t != Token::kKey) return std::nullopt;
      if (s.equals("usage")) {
        if (!read_usage_value(s, out.inner)) return std::nullopt;
      } else if (!s.skip_value(s.next())) {
        return std::nullopt;
      }
    }
  }
  if (s.next() != Token::kEnd) return std::nullopt;
  return out;
}

}  // namespace

Usage parse_usage(std::string_view provider, std::string_view body) {
  const auto found = find_usage(body, {});
  if (!found || !found->top) return {};
  const Wire wire = wire_of(provider);
  return compose(wire, found->top->counts(wire));
}

Usage StreamUsageParser::usage() const { return compose(wire_, counts_); }

void StreamUsageParser::feed(std::string_view chunk) {
  if (done_) return;
  sse_.feed(chunk, [this](http::SseEvent&& ev) {
    if (!done_) on_event(ev);
  });
}

void StreamUsageParser::on_event(const http::SseEvent& ev) {
  if (wire_ == Wire::kAnthropic) {
    on_anthropic(ev);
  } else {
    on_openai(ev);
  }
}

void StreamUsageParser::on_openai(const http::SseEvent& ev) {
  if (ev.data == "[DONE]") {
    done_ = true;
    return;
  }
  // Most events are content deltas without usage; only those naming it are read.
  if (!names_usage(ev.data)) return;
  // Chat Completions: the top-level `usage`; Responses: the final response object's.
  const auto found = find_usage(ev.data, "response");
  if (!found) return;
  const auto& u = found->top ? found->top : found->inner;
  if (!u) return;
  counts_ = u->counts(Wire::kOpenAi);
  done_ = true;
}

void StreamUsageParser::on_anthropic(const http::SseEvent& ev) {
  if (named(ev, "message_stop")) {
    done_ = true;
    return;
  }
  const bool start = named(ev, "message_start");
  if (!start && !named(ev, "message_delta")) return;
  // `message_start` holds its usage in `message`, `message_delta` at the top.
  const auto found = find_usage(ev.data, start ? "message" : "");
  if (!found) return;
  const auto& u = start ? found->inner : found->top;
  if (!u) return;
  // Each count this event knows replaces the one seen before.
  const UsageCounts c = u->counts(Wire::kAnthropic);
  auto take = [](const std::optional<std::int64_t>& v, std::optional<std::int64_t>& slot) {
    if (v) slot = v;
  };
  take(c.input, counts_.input);
  take(c.output, counts_.output);
  take(c.cache_write, counts_.cache_write);
  take(c.cache_read, counts_.cache_read);
  take(c.cache_write_5m, counts_.cache_write_5m);
  take(c.cache_write_1h, counts_.cache_write_1h);
}

}  // namespace quillbeck::proxy
