#include "proxy/usage.hpp"

#include <algorithm>
#include <limits>

#include "core/json_strict.hpp"
#include "core/saturating.hpp"
#include "proxy/json_scan.hpp"

namespace quillbeck::proxy {
namespace {

using nlohmann::json;

std::optional<json> parse_object(std::string_view text) {
  core::JsonParseOptions opts;
  opts.allow_duplicate_keys = true;  // an upstream's answer: the last value of a key wins
  auto v = core::parse_json(text, opts);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A known count: a JSON integer from 0 to the signed 64-bit maximum.
std::optional<std::int64_t> count(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) {
    auto i = it->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

std::optional<std::int64_t> first_count(const json& obj, const char* a, const char* b) {
  if (auto v = count(obj, a)) return v;
  return count(obj, b);
}

const json* usage_object(const json& parent) {
  auto it = parent.find("usage");
  if (it == parent.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A nested object's count, e.g. `prompt_tokens_details.cached_tokens`.
std::optional<std::int64_t> nested_count(const json& obj, const char* member, const char* key) {
  auto it = obj.find(member);
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  return count(*it, key);
}

UsageCounts openai_counts(const json& usage) {
  UsageCounts c;
  c.input = first_count(usage, "prompt_tokens", "input_tokens");
  c.output = first_count(usage, "completion_tokens", "output_tokens");
  c.cached = nested_count(usage, "prompt_tokens_details", "cached_tokens");
  if (!c.cached) c.cached = nested_count(usage, "input_tokens_details", "cached_tokens");
  return c;
}

// Anthropic's counts of one usage object over those already seen: each known one wins.
void merge_anthropic_counts(const json& usage, UsageCounts& c) {
  auto take = [](std::optional<std::int64_t> v, std::optional<std::int64_t>& slot) {
    if (v) slot = v;
  };
  take(count(usage, "input_tokens"), c.input);
  take(count(usage, "output_tokens"), c.output);
  take(count(usage, "cache_creation_input_tokens"), c.cache_write);
  take(count(usage, "cache_read_input_tokens"), c.cache_read);
  take(nested_count(usage, "cache_creation", "ephemeral_5m_input_tokens"), c.cache_write_5m);
  take(nested_count(usage, "cache_creation", "ephemeral_1h_input_tokens"), c.cache_write_1h);
}

bool named(const http::SseEvent& ev, std::string_view name) { return ev.event == name; }

}  // namespace

Wire wire_of(std::string_view provider) noexcept {
  return provider == "anthropic" ? Wire::kAnthropic : Wire::kOpenAi;
}

namespace {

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

}  // namespace

// Scanned, not parsed into a document: the answer is read for one member, and this runs on the
// I/O thread for every answer. Same results as reading the parsed document (the last value of a
// repeated name wins; any syntax error leaves both counts unknown).
Usage parse_usage(std::string_view provider, std::string_view body) {
  // A leading UTF-8 byte order mark is passed over, as JSON readers may (RFC 8259 §8.1).
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  JsonScanner s(body);
  if (s.next() != JsonScanner::Token::kBeginObject) return {};
  bool have_usage = false;
  NamedCounts counts;
  for (;;) {
    auto t = s.next();
    if (t == JsonScanner::Token::kEndObject) break;
    if (t != JsonScanner::Token::kKey) return {};
    const bool is_usage = s.equals("usage");
    t = s.next();
    if (!is_usage) {
      if (!s.skip_value(t)) return {};
      continue;
    }
    counts = NamedCounts{};
    have_usage = t == JsonScanner::Token::kBeginObject;
    if (!have_usage) {
      if (!s.skip_value(t)) return {};
      continue;
    }
    for (;;) {
      t = s.next();
      if (t == JsonScanner::Token::kEndObject) break;
      if (t != JsonScanner::Token::kKey) return {};
      std::string buf;
      if (!read_member(s, NamedCounts::key_of(s, buf), counts)) return {};
    }
  }
  if (s.next() != JsonScanner::Token::kEnd || !have_usage) return {};
  const Wire wire = wire_of(provider);
  return compose(wire, counts.counts(wire));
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
  // Most events are content deltas without usage; only those naming it are parsed.
  if (ev.data.find("\"usage\"") == std::string::npos) return;
  auto obj = parse_object(ev.data);
  if (!obj) return;
  if (const json* u = usage_object(*obj)) {
    counts_ = openai_counts(*u);
    done_ = true;
    return;
  }
  // Responses: the final response object carries the usage.
  auto r = obj->find("response");
  if (r != obj->end() && r->is_object()) {
    if (const json* u = usage_object(*r)) {
      counts_ = openai_counts(*u);
      done_ = true;
    }
  }
}

void StreamUsageParser::on_anthropic(const http::SseEvent& ev) {
  if (named(ev, "message_stop")) {
    done_ = true;
    return;
  }
  const bool start = named(ev, "message_start");
  if (!start && !named(ev, "message_delta")) return;
  auto obj = parse_object(ev.data);
  if (!obj) return;
  const json* u = nullptr;
  if (start) {
    auto m = obj->find("message");
    if (m != obj->end() && m->is_object()) u = usage_object(*m);
  } else {
    u = usage_object(*obj);
  }
  if (u == nullptr) return;
  merge_anthropic_counts(*u, counts_);
}

}  // namespace quillbeck::proxy
