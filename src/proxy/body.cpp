#include "proxy/body.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"

namespace quillbeck::proxy {
namespace {

using nlohmann::json;

// Sees the top level of the body and keeps `model` and `stream`; everything deeper is only
// counted, so that nesting stays bounded, and dropped.
class ShapeSax {
 public:
  enum class Member { kOther, kModel, kStream };

  bool null() { return scalar("null", [&] { return true; }); }
  bool boolean(bool v) {
    return scalar(v ? "boolean `true`" : "boolean `false`", [&] {
      if (member_ != Member::kStream) return type_error("boolean", "a string");
      out_.stream = v;
      return true;
    });
  }
  bool number_integer(json::number_integer_t) { return scalar("integer", [&] { return wrong("integer"); }); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("integer", [&] { return wrong("integer"); }); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar("floating point", [&] { return wrong("floating point"); });
  }
  bool string(json::string_t& v) {
    return scalar("string", [&] {
      if (member_ != Member::kModel) return type_error("string", "a boolean");
      out_.model = std::move(v);
      has_model_ = true;
      return true;
    });
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && member_ != Member::kOther) return wrong("map");
    return enter();
  }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    member_ = Member::kOther;
    if (k == "model") {
      if (seen_model_) return fail("duplicate field `model`");
      seen_model_ = true;
      member_ = Member::kModel;
    } else if (k == "stream") {
      if (seen_stream_) return fail("duplicate field `stream`");
      seen_stream_ = true;
      member_ = Member::kStream;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("invalid type: sequence, expected a JSON object");
    if (depth_ == 1 && member_ != Member::kOther) return wrong("sequence");
    return enter();
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the tag.
    std::string_view what = ex.what();
    if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return fail(std::string(what));
  }

  RequestPreview& out() { return out_; }
  bool has_model() const { return has_model_; }
  std::optional<std::string>& error() { return error_; }

 private:
  template <class F>
  bool scalar(std::string_view what, F at_member) {
    if (depth_ == 0) {
      return fail("invalid type: " + std::string(what) + ", expected a JSON object");
    }
    if (depth_ == 1 && member_ != Member::kOther) return at_member();
    return true;
  }
  // A value of the wrong type for `model` or `stream`.
  bool wrong(std::string_view found) {
    return type_error(found, member_ == Member::kModel ? "a string" : "a boolean");
  }
  bool type_error(std::string_view found, std::string_view expected) {
    return fail("invalid type for `" + std::string(member_ == Member::kModel ? "model" : "stream") +
                "`: " + std::string(found) + ", expected " + std::string(expected));
  }
  bool enter() {
    if (++depth_ <= core::kMaxJsonDepth) return true;
    return fail("nesting deeper than " + std::to_string(core::kMaxJsonDepth) + " levels");
  }
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  RequestPreview out_;
  Member member_ = Member::kOther;
  std::size_t depth_ = 0;
  bool seen_model_ = false;
  bool seen_stream_ = false;
  bool has_model_ = false;
  std::optional<std::string> error_;
};

core::Result<RequestPreview, BodyError> extract_shape(std::string_view body) {
  ShapeSax sax;
  const bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || sax.error()) {
    return core::Err{BodyError{BodyError::Kind::kInvalidJson,
                               sax.error().value_or("invalid JSON")}};
  }
  if (!sax.has_model()) return core::Err{BodyError{BodyError::Kind::kMissingModel, {}}};
  RequestPreview p = std::move(sax.out());
  p.body_len = body.size();
  p.byte_guess = bytes_div4_ceil(body.size());
  return p;
}

// Lenient about repeated keys (the last one wins, as the providers read them); depth-bounded.
std::optional<json> parse_lenient(std::string_view body) {
  auto parsed = core::parse_json(body, core::JsonParseOptions{.allow_duplicate_keys = true});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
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
  return extract_shape(body);
}

core::Result<RequestPreview, BodyError> extract_model_from_openai(std::string_view body) {
  return extract_shape(body);
}

std::string extract_openai_text(std::string_view body) {
  std::string text;
  auto value = parse_lenient(body);
  if (!value || !value->is_object()) return text;
  auto messages = value->find("messages");
  if (messages != value->end() && messages->is_array()) {
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      auto content = m.find("content");
      if (content == m.end()) continue;
      if (content->is_string()) {
        text += content->get_ref<const std::string&>();
        text += '\n';
      } else if (content->is_array()) {
        for (const auto& part : *content) {
          if (!part.is_object()) continue;
          auto type = part.find("type");
          auto t = part.find("text");
          if (type == part.end() || t == part.end() || !type->is_string() || !t->is_string()) {
            continue;
          }
          if (type->get_ref<const std::string&>() != "text") continue;
          text += t->get_ref<const std::string&>();
          text += '\n';
        }
      }
    }
    return text;
  }
  for (const char* name : {"prompt", "input"}) {
    auto m = value->find(name);
    if (m != value->end() && m->is_string()) return m->get<std::string>();
  }
  return text;
}

core::Result<std::optional<std::string>, BodyError> inject_openai_include_usage(
    std::string_view body) {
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
  if (options.is_object() && !options.contains("include_usage")) options["include_usage"] = true;
  return std::optional<std::string>(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace quillbeck::proxy
