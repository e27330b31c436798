#include "proxy/usage.hpp"

#include <limits>

#include "core/json_strict.hpp"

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

Usage parse_usage(std::string_view provider, std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return {};
  const json* u = usage_object(*obj);
  if (u == nullptr) return {};
  if (wire_of(provider) == Wire::kAnthropic) {
    return Usage{count(*u, "input_tokens"), count(*u, "output_tokens")};
  }
  return openai_counts(*u);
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
