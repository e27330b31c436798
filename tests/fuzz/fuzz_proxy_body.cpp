// The proxy's body intake: the one-pass reader of `model` and `stream`, the text an OpenAI request
// is counted on, and the rewrite that asks for usage in a stream, each held against the document
// the strict JSON reader makes of the same body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"
#include "proxy/body.hpp"

namespace proxy = quillbeck::proxy;
namespace core = quillbeck::core;
using nlohmann::json;

namespace {

// The pass checks a number's syntax only; the document reader also refuses one too large for a
// double ("number overflow"). Such a body is forwarded as received, so the two may differ there.
bool overflow_only(const core::Result<json, core::JsonParseError>& doc) {
  return !doc && doc.error().message.find("number overflow") != std::string::npos;
}

void check_preview(std::string_view body, const proxy::RequestPreview& p,
                   const core::Result<json, core::JsonParseError>& doc) {
  QB_FUZZ_CHECK(p.body_len == body.size());
  QB_FUZZ_CHECK(p.byte_guess == static_cast<std::int64_t>((body.size() + 3) / 4));
  // What the pass accepts is one JSON object whose `model` and `stream` the document agrees on.
  if (overflow_only(doc)) return;
  QB_FUZZ_CHECK(doc.has_value());
  QB_FUZZ_CHECK(doc->is_object());
  auto model = doc->find("model");
  QB_FUZZ_CHECK(model != doc->end() && model->is_string());
  QB_FUZZ_CHECK(model->get<std::string>() == p.model);
  auto stream = doc->find("stream");
  const bool stream_true = stream != doc->end() && stream->is_boolean() && stream->get<bool>();
  QB_FUZZ_CHECK(p.stream == stream_true);
}

void check_refusal(const proxy::BodyError& e, const core::Result<json, core::JsonParseError>& doc) {
  if (e.kind == proxy::BodyError::Kind::kMissingModel) {
    // Only a well-formed object without a usable `model` is missing one.
    if (overflow_only(doc)) return;
    QB_FUZZ_CHECK(doc.has_value() && doc->is_object());
    auto model = doc->find("model");
    QB_FUZZ_CHECK(model == doc->end() || model->is_null());
  }
  QB_FUZZ_CHECK(!e.to_string().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto doc = core::parse_json(body, core::JsonParseOptions{.allow_duplicate_keys = true});

  // Both wires read the same two members the same way.
  const auto anthropic = proxy::extract_model_from_anthropic(body);
  const auto openai = proxy::extract_model_from_openai(body);
  QB_FUZZ_CHECK(anthropic.has_value() == openai.has_value());
  if (anthropic) {
    QB_FUZZ_CHECK(anthropic->model == openai->model && anthropic->stream == openai->stream);
    check_preview(body, *anthropic, doc);
  } else {
    QB_FUZZ_CHECK(anthropic.error().kind == openai.error().kind);
    check_refusal(anthropic.error(), doc);
  }

  // The counted text is decoded JSON strings and line feeds: valid UTF-8, never longer than the
  // body, and nothing at all for a body the reader refuses.
  const std::string text = proxy::extract_openai_text(body);
  QB_FUZZ_CHECK(text.size() <= body.size());
  QB_FUZZ_CHECK(core::is_valid_utf8(text));
  if (!text.empty()) QB_FUZZ_CHECK(overflow_only(doc) || (doc.has_value() && doc->is_object()));

  // Read with the counted text and the usage splice in the same pass: the same verdict, the same
  // text and, with the splice it found, the same rewrite.
  const auto in_one_pass = proxy::extract_model_from_openai(body, true);
  QB_FUZZ_CHECK(in_one_pass.has_value() == openai.has_value());
  if (in_one_pass) {
    QB_FUZZ_CHECK(in_one_pass->model == openai->model && in_one_pass->stream == openai->stream);
    QB_FUZZ_CHECK(in_one_pass->text && *in_one_pass->text == text);
    const auto known = proxy::inject_openai_include_usage(body, in_one_pass->include_usage);
    const auto own = proxy::inject_openai_include_usage(body);
    QB_FUZZ_CHECK(known.has_value() == own.has_value());
    if (known) QB_FUZZ_CHECK(*known == *own);
  } else {
    QB_FUZZ_CHECK(in_one_pass.error().kind == openai.error().kind);
    QB_FUZZ_CHECK(in_one_pass.error().detail == openai.error().detail);
  }

  // The rewrite accepts exactly what the document reader accepts (the splice also takes a number
  // too large for a double, which is JSON all the same), asks for usage where the agent did not
  // say, and keeps every other member as it was. Members the splice leaves alone keep their
  // repeats, so the rewritten body is read with the last value of a name winning, as the
  // original one is.
  const auto rewritten = proxy::inject_openai_include_usage(body);
  if (overflow_only(doc)) return 0;
  QB_FUZZ_CHECK(rewritten.has_value() == doc.has_value());
  if (!rewritten) return 0;
  auto stream = doc->is_object() ? doc->find("stream") : doc->end();
  const bool streamed = doc->is_object() && stream != doc->end() && *stream == true;
  if (!*rewritten) {
    // Sent as received: not streamed, or the agent's own options stand.
    if (!streamed) return 0;
    auto options = doc->find("stream_options");
    QB_FUZZ_CHECK(options != doc->end());
    QB_FUZZ_CHECK(!options->is_object() || options->contains("include_usage"));
    return 0;
  }
  QB_FUZZ_CHECK(streamed);
  const auto again =
      core::parse_json(**rewritten, core::JsonParseOptions{.allow_duplicate_keys = true});
  QB_FUZZ_CHECK(again.has_value());
  QB_FUZZ_CHECK(again->is_object() && again->at("stream") == true);
  const json& options = again->at("stream_options");
  auto before = doc->find("stream_options");
  if (before == doc->end()) {
    QB_FUZZ_CHECK(options == json({{"include_usage", true}}));
  } else {
    QB_FUZZ_CHECK(before->is_object() && !before->contains("include_usage"));
    json expected = *before;
    expected["include_usage"] = true;
    QB_FUZZ_CHECK(options == expected);
  }
  json rest_before = *doc;
  json rest_after = *again;
  rest_before.erase("stream_options");
  rest_after.erase("stream_options");
  QB_FUZZ_CHECK(rest_before == rest_after);
  // A body the intake accepted is still accepted after the rewrite, with the same model.
  if (anthropic) {
    const auto reread = proxy::extract_model_from_openai(**rewritten);
    QB_FUZZ_CHECK(reread.has_value() && reread->model == anthropic->model && reread->stream);
  }
  return 0;
}
