// The usage readers of streamed answers, for both wires: the stream is fed whole and again in
// pieces whose sizes come from the input; however it is cut, the parser finds the same usage,
// stops at the same point and holds a bounded amount of memory, and it agrees with a reading of
// each event's parsed document. The whole-body reader gets the same bytes and must agree with a
// reading of the parsed document.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_strict.hpp"
#include "fuzz_input.hpp"
#include "http/sse.hpp"
#include "proxy/usage.hpp"

namespace proxy = quillbeck::proxy;

namespace {

void check_counts(const proxy::Usage& u) {
  QB_FUZZ_CHECK(!u.input_tokens || *u.input_tokens >= 0);
  QB_FUZZ_CHECK(!u.output_tokens || *u.output_tokens >= 0);
  // The cached parts lie within the prompt.
  const std::int64_t prompt = u.input_tokens.value_or(0);
  QB_FUZZ_CHECK(u.cache.read >= 0 && u.cache.write >= 0 && u.cache.write_1h >= 0);
  QB_FUZZ_CHECK(u.cache.write_1h <= u.cache.write);
  QB_FUZZ_CHECK(u.cache.read <= prompt && u.cache.write <= prompt);
}

// The whole-body reader's meaning, from the parsed document: the top-level `usage` object's
// integer counts from 0 to 2^63-1, the last value of a repeated name winning. Anthropic's prompt
// is its input plus its cache writes and reads; OpenAI's already holds its cached part.
proxy::Usage usage_from_document(bool anthropic, std::string_view body) {
  using nlohmann::json;
  quillbeck::core::JsonParseOptions opts;
  opts.allow_duplicate_keys = true;
  auto doc = quillbeck::core::parse_json(body, opts);
  if (!doc || !doc->is_object()) return {};
  auto u = doc->find("usage");
  if (u == doc->end() || !u->is_object()) return {};
  auto count_in = [](const json& obj, const char* name) -> std::optional<std::int64_t> {
    auto it = obj.find(name);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
  };
  auto count = [&](const char* name) { return count_in(*u, name); };
  auto nested = [&](const char* object, const char* name) -> std::optional<std::int64_t> {
    auto it = u->find(object);
    if (it == u->end() || !it->is_object()) return std::nullopt;
    return count_in(*it, name);
  };
  auto sat_add = [](std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
  };
  proxy::Usage out;
  if (anthropic) {
    const auto input = count("input_tokens");
    const auto read = count("cache_read_input_tokens");
    const auto w5m = nested("cache_creation", "ephemeral_5m_input_tokens");
    const auto w1h = nested("cache_creation", "ephemeral_1h_input_tokens");
    auto write = count("cache_creation_input_tokens");
    if (!write && (w5m || w1h)) write = sat_add(w5m.value_or(0), w1h.value_or(0));
    out.output_tokens = count("output_tokens");
    if (input || write || read) {
      out.input_tokens = sat_add(sat_add(input.value_or(0), write.value_or(0)), read.value_or(0));
    }
    out.cache.write = write.value_or(0);
    out.cache.write_1h = std::min(w1h.value_or(0), out.cache.write);
    out.cache.read = read.value_or(0);
    return out;
  }
  auto in = count("prompt_tokens");
  auto o = count("completion_tokens");
  out.input_tokens = in ? in : count("input_tokens");
  out.output_tokens = o ? o : count("output_tokens");
  auto cached = nested("prompt_tokens_details", "cached_tokens");
  if (!cached) cached = nested("input_tokens_details", "cached_tokens");
  if (out.input_tokens && cached) out.cache.read = std::min(*cached, *out.input_tokens);
  return out;
}


// A number the document reader refuses as too large for a double is valid JSON to the scanning
// readers: where one decides, the two may differ.
bool overflow_only(const quillbeck::core::Result<nlohmann::json, quillbeck::core::JsonParseError>& doc) {
  return !doc && doc.error().message.find("number overflow") != std::string::npos;
}

struct StreamReading {
  proxy::Usage usage;
  bool done = false;
  bool undecided = false;  // an event the document reader refuses for a number overflow
};

// The streamed reader's meaning, from each event's parsed document. OpenAI: the first event
// whose data names "usage" and holds a `usage` object, or a `response` object holding one,
// gives the counts; `[DONE]` ends the reading. Anthropic: `message_start`'s `message.usage` and
// `message_delta`'s `usage` give counts, each known one replacing the last; `message_stop` ends
// the reading.
StreamReading stream_from_documents(bool anthropic, std::string_view stream) {
  using nlohmann::json;
  StreamReading out;
  json merged = json::object();  // Anthropic: the last known value of each count
  auto object_member = [](const json& obj, const char* name) -> const json* {
    auto it = obj.find(name);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
  };
  auto known = [](const json& v) {
    return v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                                  : v.is_number_integer() && v.get<std::int64_t>() >= 0;
  };
  quillbeck::http::SseParser sse(proxy::StreamUsageParser::kLineLimit);
  sse.feed(stream, [&](quillbeck::http::SseEvent&& ev) {
    if (out.done || out.undecided) return;
    const bool start = ev.event == "message_start";
    if (anthropic) {
      if (ev.event == "message_stop") {
        out.done = true;
        return;
      }
      if (!start && ev.event != "message_delta") return;
    } else {
      if (ev.data == "[DONE]") {
        out.done = true;
        return;
      }
      if (ev.data.find("\"usage\"") == std::string::npos) return;
    }
    quillbeck::core::JsonParseOptions opts;
    opts.allow_duplicate_keys = true;
    auto doc = quillbeck::core::parse_json(ev.data, opts);
    if (overflow_only(doc)) out.undecided = true;
    if (!doc || !doc->is_object()) return;
    const json* u = nullptr;
    if (!anthropic) {
      u = object_member(*doc, "usage");
      if (u == nullptr) {
        if (const json* r = object_member(*doc, "response")) u = object_member(*r, "usage");
      }
      if (u == nullptr) return;
      out.usage = usage_from_document(false, json{{"usage", *u}}.dump());
      out.done = true;
      return;
    }
    if (start) {
      if (const json* m = object_member(*doc, "message")) u = object_member(*m, "usage");
    } else {
      u = object_member(*doc, "usage");
    }
    if (u == nullptr) return;
    for (const char* name : {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                             "cache_read_input_tokens"}) {
      if (auto it = u->find(name); it != u->end() && known(*it)) merged[name] = *it;
    }
    if (const json* c = object_member(*u, "cache_creation")) {
      for (const char* name : {"ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens"}) {
        if (auto it = c->find(name); it != c->end() && known(*it)) merged["cache_creation"][name] = *it;
      }
    }
  });
  if (anthropic) out.usage = usage_from_document(true, json{{"usage", merged}}.dump());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbeck::fuzz::Input in(data, size);
  const proxy::Wire wire = in.flag() ? proxy::Wire::kAnthropic : proxy::Wire::kOpenAi;
  const std::uint8_t cut_seed = in.byte();
  const std::string_view stream = in.rest();

  proxy::StreamUsageParser whole(wire);
  whole.feed(stream);
  check_counts(whole.usage());

  proxy::StreamUsageParser pieces(wire);
  std::size_t at = 0, step = 0;
  while (at < stream.size()) {
    // Piece sizes cycle through 1..16 from the seed, so a CR LF or a key can fall anywhere.
    const std::size_t len = 1 + ((cut_seed + step * 7) % 16);
    ++step;
    pieces.feed(stream.substr(at, len));
    at += len;
    QB_FUZZ_CHECK(pieces.held_bytes() <= 5 * proxy::StreamUsageParser::kLineLimit);
    check_counts(pieces.usage());
  }
  QB_FUZZ_CHECK(pieces.usage() == whole.usage());
  QB_FUZZ_CHECK(pieces.done() == whole.done());
  // Each event read as its document would be.
  if (const auto ref = stream_from_documents(wire == proxy::Wire::kAnthropic, stream);
      !ref.undecided) {
    QB_FUZZ_CHECK(whole.usage() == ref.usage);
    QB_FUZZ_CHECK(whole.done() == ref.done);
  }
  // Once final, more bytes change nothing.
  if (whole.done()) {
    const proxy::Usage before = whole.usage();
    whole.feed(
        "event: message_delta\ndata: {\"usage\":{\"output_tokens\":1}}\n\n"
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n");
    QB_FUZZ_CHECK(whole.usage() == before);
  }

  const bool undecided = overflow_only(
      quillbeck::core::parse_json(stream, quillbeck::core::JsonParseOptions{.allow_duplicate_keys = true}));
  for (const bool anthropic : {true, false}) {
    const proxy::Usage u = proxy::parse_usage(anthropic ? "anthropic" : "openai", stream);
    check_counts(u);
    if (!undecided) QB_FUZZ_CHECK(u == usage_from_document(anthropic, stream));
  }
  return 0;
}
