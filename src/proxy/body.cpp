#include "proxy/body.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "proxy/json_scan.hpp"

namespace quillbeck::proxy {
namespace {

using nlohmann::json;

using Token = JsonScanner::Token;

std::string_view found_name(Token t) {
  switch (t) {
    case Token::kString: return "string";
    case Token::kNumber: return "number";
    case Token::kTrue:
    case Token::kFalse: return "boolean";
    case Token::kNull: return "null";
    case Token::kBeginObject: return "map";
    case Token::kBeginArray: return "sequence";
    default: return "value";
  }
}

BodyError invalid(std::string detail) {
  return BodyError{BodyError::Kind::kInvalidJson, std::move(detail)};
}

BodyError type_error(std::string_view member, Token found, std::string_view expected) {
  return invalid("invalid type for `" + std::string(member) + "`: " +
                 std::string(found_name(found)) + ", expected " + std::string(expected));
}

// A text part of a content array: `type` "text" (Chat Completions), "input_text" or
// "output_text" (Responses), with a string `text`.
bool is_text_part_type(const JsonScanner& sc) {
  return sc.equals("text") || sc.equals("input_text") || sc.equals("output_text");
}

// A content value: a string, or the text parts of an array, each followed by a line feed.
// Replaces `text`. False on a scan error.
bool content_text(JsonScanner& sc, Token v, std::string& text) {
  text.clear();
  if (v == Token::kString) {
    sc.decode_into(text);
    text += '\n';
    return true;
  }
  if (v != Token::kBeginArray) return sc.skip_value(v);
  for (Token p = sc.next(); p != Token::kEndArray; p = sc.next()) {
    if (p != Token::kBeginObject) {
      if (!sc.skip_value(p)) return false;
      continue;
    }
    bool is_text_type = false;
    std::optional<std::string> part;
    for (Token k = sc.next(); k != Token::kEndObject; k = sc.next()) {
      if (k != Token::kKey) return false;
      const bool type = sc.equals("type");
      const bool txt = !type && sc.equals("text");
      const Token pv = sc.next();
      if (type) {
        is_text_type = pv == Token::kString && is_text_part_type(sc);
      } else if (txt) {
        part.reset();
        if (pv == Token::kString) part = sc.decode();
      }
      if (!sc.skip_value(pv)) return false;
    }
    if (is_text_type && part) {
      text += *part;
      text += '\n';
    }
  }
  return true;
}

// One message of `messages`, or one item of a Responses `input` array: the text the model reads
// from it. That is its `content` (a string or text parts); for a Responses tool result its
// `output` (the same shapes); for a Responses tool call its `arguments` string. The last value
// of each member wins. False on a scan error.
bool item_text(JsonScanner& sc, std::string& out) {
  std::string content, output, arguments;
  for (Token t = sc.next(); t != Token::kEndObject; t = sc.next()) {
    if (t != Token::kKey) return false;
    std::string* slot = sc.equals("content")     ? &content
                        : sc.equals("output")    ? &output
                        : sc.equals("arguments") ? &arguments
                                                 : nullptr;
    const Token v = sc.next();
    if (slot == nullptr) {
      if (!sc.skip_value(v)) return false;
    } else if (!content_text(sc, v, *slot)) {
      return false;
    }
  }
  out += content;
  out += output;
  out += arguments;
  return true;
}

// An array of messages or input items: the text of each object in it; other elements are
// passed over. The array's opening token has been read. False on a scan error.
bool items_text(JsonScanner& sc, std::string& out) {
  for (Token m = sc.next(); m != Token::kEndArray; m = sc.next()) {
    if (m == Token::kBeginObject) {
      if (!item_text(sc, out)) return false;
    } else if (!sc.skip_value(m)) {
      return false;
    }
  }
  return true;
}

// The members of the request object that the counted text comes from, each by its last value.
struct TextSlots {
  std::optional<std::string> messages, prompt, input, instructions;

  // The text they make, appended to `result`.
  void finish(std::string& result) && {
    if (instructions) result = std::move(*instructions);
    if (messages) {
      result += *messages;
    } else if (prompt) {
      result += *prompt;
    } else if (input) {
      result += *input;
    }
  }
};

enum class TextMember { kNone, kMessages, kPrompt, kInput, kInstructions };

// Which of those members the key just scanned names.
TextMember text_member_of(const JsonScanner& sc) {
  if (sc.equals("messages")) return TextMember::kMessages;
  if (sc.equals("prompt")) return TextMember::kPrompt;
  if (sc.equals("input")) return TextMember::kInput;
  if (sc.equals("instructions")) return TextMember::kInstructions;
  return TextMember::kNone;
}

// Reads the value of member `m` (not kNone), whose first token `v` was just scanned, into its
// slot. False on a scan error.
bool read_text_member(JsonScanner& sc, TextMember m, Token v, TextSlots& slots) {
  if (m == TextMember::kMessages || (m == TextMember::kInput && v == Token::kBeginArray)) {
    auto& slot = m == TextMember::kMessages ? slots.messages : slots.input;
    slot.reset();
    if (v != Token::kBeginArray) return sc.skip_value(v);
    slot.emplace();
    return items_text(sc, *slot);
  }
  auto& slot = m == TextMember::kPrompt  ? slots.prompt
               : m == TextMember::kInput ? slots.input
                                         : slots.instructions;
  slot.reset();
  if (v == Token::kString) {
    slot = sc.decode();
    if (m == TextMember::kInstructions) *slot += '\n';
  }
  return sc.skip_value(v);
}

bool openai_text(std::string_view body, std::string& result) {
  JsonScanner sc(body);
  if (sc.next() != Token::kBeginObject) return false;
  TextSlots slots;
  for (Token t = sc.next(); t != Token::kEndObject; t = sc.next()) {
    if (t != Token::kKey) return false;
    const TextMember m = text_member_of(sc);
    const Token v = sc.next();
    if (m != TextMember::kNone) {
      if (!read_text_member(sc, m, v, slots)) return false;
    } else if (!sc.skip_value(v)) {
      return false;
    }
  }
  if (sc.next() != Token::kEnd) return false;
  std::move(slots).finish(result);
  return true;
}

// What the splice of the usage request needs to know of the body's top-level members, gathered
// while they are scanned.
struct SpliceFacts {
  int streams = 0, options = 0;
  bool stream_true = false;
  bool options_object = false, options_empty = true, has_include_usage = false;
  std::size_t options_open = 0, close = 0;

  // Reads the value of `stream_options`, whose first token `v` was just scanned. False on a
  // scan error.
  bool read_options(JsonScanner& sc, Token v) {
    ++options;
    if (v != Token::kBeginObject) return sc.skip_value(v);
    options_object = true;
    options_open = sc.offset();
    for (Token k = sc.next(); k != Token::kEndObject; k = sc.next()) {
      if (k != Token::kKey) return false;
      options_empty = false;
      if (sc.equals("include_usage")) has_include_usage = true;
      if (!sc.skip_value(sc.next())) return false;
    }
    return true;
  }

  // The splice, once the whole object was scanned; nullopt when `stream` or `stream_options`
  // came twice, where the last one counts.
  std::optional<IncludeUsageSplice> plan() const {
    if (streams > 1 || options > 1) return std::nullopt;
    // Not streamed, or the agent's own choice (an `include_usage` of any value, or options that
    // are not an object) stands: sent as received.
    if (!stream_true || (options == 1 && (!options_object || has_include_usage))) {
      return IncludeUsageSplice{};
    }
    // The object holds `stream`, so the new member follows another one.
    if (options == 0) {
      return IncludeUsageSplice{close, R"(,"stream_options":{"include_usage":true})"};
    }
    if (options_empty) return IncludeUsageSplice{options_open, R"("include_usage":true)"};
    return IncludeUsageSplice{options_open, R"("include_usage":true,)"};
  }
};

// One pass over the body; only the top level's `model` and `stream` are kept, and, when
// `with_text`, the text that openai_text would find (a body that passes has one, since it is one
// well-formed object) and the splice that plan_include_usage would find.
core::Result<RequestPreview, BodyError> extract_shape(std::string_view body, bool with_text) {
  JsonScanner sc(body);
  RequestPreview out;
  TextSlots slots;
  SpliceFacts splice;
  Token t = sc.next();
  if (t == Token::kError) return core::Err{invalid(sc.error())};
  if (t != Token::kBeginObject) {
    return core::Err{invalid("invalid type: " + std::string(found_name(t)) +
                             ", expected a JSON object")};
  }
  bool seen_model = false, seen_stream = false, has_model = false;
  for (;;) {
    t = sc.next();
    if (t == Token::kEndObject) {
      splice.close = sc.offset() - 1;
      break;
    }
    if (t == Token::kError) return core::Err{invalid(sc.error())};
    const bool is_model = sc.equals("model");
    const bool is_stream = !is_model && sc.equals("stream");
    if ((is_model && seen_model) || (is_stream && seen_stream)) {
      return core::Err{invalid(std::string("duplicate field `") + (is_model ? "model" : "stream") +
                               "`")};
    }
    const TextMember text_member =
        with_text && !is_model && !is_stream ? text_member_of(sc) : TextMember::kNone;
    const bool is_options =
        with_text && !is_model && !is_stream && text_member == TextMember::kNone &&
        sc.equals("stream_options");
    const Token v = sc.next();
    if (v == Token::kError) return core::Err{invalid(sc.error())};
    if (is_model) {
      seen_model = true;
      if (v == Token::kString) {
        out.model = sc.decode();
        has_model = true;
      } else if (v != Token::kNull) {
        return core::Err{type_error("model", v, "a string")};
      }
    } else if (is_stream) {
      seen_stream = true;
      ++splice.streams;
      splice.stream_true = v == Token::kTrue;
      if (v == Token::kTrue || v == Token::kFalse) {
        out.stream = v == Token::kTrue;
      } else if (v != Token::kNull) {
        return core::Err{type_error("stream", v, "a boolean")};
      }
    } else if (text_member != TextMember::kNone) {
      if (!read_text_member(sc, text_member, v, slots)) return core::Err{invalid(sc.error())};
    } else if (is_options) {
      if (!splice.read_options(sc, v)) return core::Err{invalid(sc.error())};
    } else if (!sc.skip_value(v)) {
      return core::Err{invalid(sc.error())};
    }
  }
  if (sc.next() != Token::kEnd) return core::Err{invalid(sc.error())};
  if (!has_model) return core::Err{BodyError{BodyError::Kind::kMissingModel, {}}};
  if (with_text) {
    std::move(slots).finish(out.text.emplace());
    out.include_usage = splice.plan();
  }
  out.body_len = body.size();
  out.byte_guess = bytes_div4_ceil(body.size());
  return out;
}

// The splice found in one scan of its own; nullopt when the splice cannot be sure of the body's
// meaning (not a well-formed object, or `stream` or `stream_options` given twice): the document
// path then decides.
std::optional<IncludeUsageSplice> plan_include_usage(std::string_view body) {
  JsonScanner sc(body);
  if (sc.next() != Token::kBeginObject) return std::nullopt;
  SpliceFacts facts;
  for (;;) {
    const Token t = sc.next();
    if (t == Token::kEndObject) {
      facts.close = sc.offset() - 1;
      break;
    }
    if (t != Token::kKey) return std::nullopt;
    if (sc.equals("stream")) {
      if (++facts.streams > 1) return std::nullopt;
      const Token v = sc.next();
      facts.stream_true = v == Token::kTrue;
      if (!sc.skip_value(v)) return std::nullopt;
    } else if (sc.equals("stream_options")) {
      if (facts.options == 1) return std::nullopt;
      if (!facts.read_options(sc, sc.next())) return std::nullopt;
    } else if (!sc.skip_value(sc.next())) {
      return std::nullopt;
    }
  }
  if (sc.next() != Token::kEnd) return std::nullopt;
  return facts.plan();
}

}  // namespace

std::string BodyError::to_string() const {
  if (kind == Kind::kMissingModel) return "body missing required `model` field";
  return "body is not valid JSON: " + detail;
}

std::int64_t bytes_div4_ceil(std::size_t len) noexcept {
  const std::size_t q = len / 4 + (len % 4 != 0 ? 1 : 0);
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(q > kMax ? kMax : q);
}

core::Result<RequestPreview, BodyError> extract_model_from_anthropic(std::string_view body) {
  return extract_shape(body, false);
}

core::Result<RequestPreview, BodyError> extract_model_from_openai(std::string_view body,
                                                                  bool with_text) {
  return extract_shape(body, with_text);
}

std::string extract_openai_text(std::string_view body) {
  std::string text;
  if (!openai_text(body, text)) text.clear();
  return text;
}

core::Result<std::optional<std::string>, BodyError> inject_openai_include_usage(
    std::string_view body, const std::optional<IncludeUsageSplice>& known) {
  if (auto planned = known ? known : plan_include_usage(body)) {
    const IncludeUsageSplice& p = *planned;
    if (p.insert.empty()) return std::optional<std::string>();
    std::string out;
    out.reserve(body.size() + p.insert.size());
    out.append(body.substr(0, p.at));
    out.append(p.insert);
    out.append(body.substr(p.at));
    return std::optional<std::string>(std::move(out));
  }
  // The shapes the splice leaves alone: the body read as a document and written back whole.
  auto parsed = core::parse_json(body, core::JsonParseOptions{.allow_duplicate_keys = true});
  if (!parsed) {
    return core::Err{BodyError{BodyError::Kind::kInvalidJson, parsed.error().to_string()}};
  }
  json& value = *parsed;
  if (!value.is_object()) return std::optional<std::string>();
  auto stream = value.find("stream");
  if (stream == value.end() || !stream->is_boolean() || !stream->get<bool>()) {
    return std::optional<std::string>();
  }
  if (!value.contains("stream_options")) value["stream_options"] = json::object();
  json& options = value["stream_options"];
  if (!options.is_object() || options.contains("include_usage")) {
    return std::optional<std::string>();
  }
  options["include_usage"] = true;
  return std::optional<std::string>(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace quillbeck::proxy
