#include "proxy/usage.hpp"

#include <limits>

#include "core/json_strict.hpp"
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

Usage openai_counts(const json& usage) {
  return Usage{first_count(usage, "prompt_tokens", "input_tokens"),
               first_count(usage, "completion_tokens", "output_tokens")};
}

bool named(const http::SseEvent& ev, std::string_view name) { return ev.event == name; }

}  // namespace

Wire wire_of(std::string_view provider) noexcept {
  return provider == "anthropic" ? Wire::kAnthropic : Wire::kOpenAi;
}

namespace {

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

// The counts one `usage` object gives, by the last value of each name.
struct UsageCounts {
  enum Name { kPromptTokens, kInputTokens, kCompletionTokens, kOutputTokens, kNames };
  std::optional<std::int64_t> value[kNames];

  static int name_of(const JsonScanner& s) {
    if (s.raw_has_escape()) {
      const std::string key = s.decode();
      return name_of(key);
    }
    return name_of(s.raw());
  }
  static int name_of(std::string_view key) {
    if (key == "prompt_tokens") return kPromptTokens;
    if (key == "input_tokens") return kInputTokens;
    if (key == "completion_tokens") return kCompletionTokens;
    if (key == "output_tokens") return kOutputTokens;
    return -1;
  }
};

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
  UsageCounts counts;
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
    counts = UsageCounts{};
    have_usage = t == JsonScanner::Token::kBeginObject;
    if (!have_usage) {
      if (!s.skip_value(t)) return {};
      continue;
    }
    for (;;) {
      t = s.next();
      if (t == JsonScanner::Token::kEndObject) break;
      if (t != JsonScanner::Token::kKey) return {};
      const int name = UsageCounts::name_of(s);
      t = s.next();
      if (name >= 0) {
        counts.value[name] =
            t == JsonScanner::Token::kNumber ? count_of(s.raw()) : std::nullopt;
      }
      if (!s.skip_value(t)) return {};
    }
  }
  if (s.next() != JsonScanner::Token::kEnd || !have_usage) return {};
  const auto& v = counts.value;
  if (wire_of(provider) == Wire::kAnthropic) {
    return Usage{v[UsageCounts::kInputTokens], v[UsageCounts::kOutputTokens]};
  }
  return Usage{v[UsageCounts::kPromptTokens] ? v[UsageCounts::kPromptTokens]
                                              : v[UsageCounts::kInputTokens],
               v[UsageCounts::kCompletionTokens] ? v[UsageCounts::kCompletionTokens]
                                                  : v[UsageCounts::kOutputTokens]};
}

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
    usage_ = openai_counts(*u);
    done_ = true;
    return;
  }
  // Responses: the final response object carries the usage.
  auto r = obj->find("response");
  if (r != obj->end() && r->is_object()) {
    if (const json* u = usage_object(*r)) {
      usage_ = openai_counts(*u);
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
  if (auto in = count(*u, "input_tokens")) usage_.input_tokens = in;
  if (auto out = count(*u, "output_tokens")) usage_.output_tokens = out;
}

}  // namespace quillbeck::proxy
