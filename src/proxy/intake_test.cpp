// The pure parts of the intake and estimate: the body shape, the agent and tag headers, the
// OpenAI text and the include_usage rewrite, the count-call body, prices and panel links.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/pricing.hpp"
#include "proxy/agent_headers.hpp"
#include "proxy/alert_emit.hpp"
#include "proxy/anthropic_count.hpp"
#include "proxy/body.hpp"
#include "proxy/estimate.hpp"

namespace quillbeck::proxy {
namespace {

using http::bhttp::fields;

// Walks one table of bodies through the OpenAI reader and checks the verdict, the sizes and the
// text that come back. Results are flattened into one string, so that successes and errors can
// share a column.
TEST(BodyShape, AcceptsAndRefuses) {
  struct Case {
    std::string body;
    std::string want;  // "ok:<model>:<stream>", "missing", or a prefix of the 400 text
  };
  // The limit of 512 levels counts the outer object as the first, so the 512th bracket is the one
  // too deep. The 17 characters of {"model":"m","a": come before the brackets, which puts it at
  // column 17 + 512 = 529, as the expected message says.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // An empty model is present and accepted, while a null one counts as missing; a null stream
  // reads as false. A repeated model or stream is refused even if the first was null, since the
  // provider might pick the other one. The last case puts the model behind 1.5 MiB of text, so the
  // reader may not stop early.
  const Case cases[] = {
      {R"({"model":"m"})"
       "  \n",
       "ok:m:0"},
      {R"({"model":"","stream":true,"messages":[{"model":1}]})", "ok::1"},
      {R"({"stream":null,"model":"m"})", "ok:m:0"},
      {R"({"model":"m","x":{"model":{"stream":"deep members are not ours"}}})", "ok:m:0"},
      {R"({"model":"m","x":1,"x":2})", "ok:m:0"},  // other repeats are the provider's business
      {R"({"model":"m"}x)", "body is not valid JSON: "},
      {R"({"model":null})", "missing"},
      {R"({})", "missing"},
      {R"({"stream":true})", "missing"},
      {R"({"model":"m","stream":"yes"})", "body is not valid JSON: invalid type for `stream`"},
      {R"({"model":5})", "body is not valid JSON: invalid type for `model`"},
      {R"({"model":["m"]})", "body is not valid JSON: invalid type for `model`"},
      {R"({"model":{"a":1}})", "body is not valid JSON: invalid type for `model`"},
      {R"({"model":"a","model":"b"})", "body is not valid JSON: duplicate field `model`"},
      {R"({"model":null,"model":"b"})", "body is not valid JSON: duplicate field `model`"},
      {R"({"model":"a","stream":false,"stream":true})",
       "body is not valid JSON: duplicate field `stream`"},
      {R"(["model"])", "body is not valid JSON: invalid type"},
      {R"("model")", "body is not valid JSON: invalid type"},
      {"", "body is not valid JSON: "},
      {"{\"model\":\"\xff\"}", "body is not valid JSON: "},
      {R"({"model":"m","a":)" + deep + "}", "body is not valid JSON: syntax error at line 1 column 529: nesting deeper than 512"},
      {R"({"big":")" + std::string(1536 * 1024, 'x') + R"(","model":"m"})", "ok:m:0"},
  };
  // Read with the counted text or without: the same verdict, and the text is the one a pass of
  // its own finds.
  for (std::size_t pass = 0; pass < 2 * std::size(cases); ++pass) {
    // Passes 0 and 1 both use case 0, first without the text and then with it, and so on through
    // the table.
    const bool with_text = pass % 2 == 1;
    const Case& c = cases[pass / 2];
    auto r = extract_model_from_openai(c.body, with_text);
    std::string got;
    if (r) {
      got = "ok:" + r->model + ":" + (r->stream ? "1" : "0");
      EXPECT_EQ(r->body_len, c.body.size());
      // A quarter of the bytes, rounded up: the first body has 13 characters and 3 of trailing
      // whitespace, and (16 + 3) / 4 gives 4.
      EXPECT_EQ(r->byte_guess, static_cast<std::int64_t>((c.body.size() + 3) / 4));
      // Text that was not asked for is absent, which differs from text that was asked for and
      // turned out empty.
      EXPECT_EQ(r->text, with_text ? std::optional(extract_openai_text(c.body)) : std::nullopt);
    } else {
      got = r.error().kind == BodyError::Kind::kMissingModel ? "missing" : r.error().to_string();
    }
    // A missing model is recognised by its error kind and not by its text, so the wording gets a
    // check of its own.
    if (c.want == "missing") {
      EXPECT_EQ(got, "missing") << c.body.substr(0, 80);
      if (!r) {
        EXPECT_EQ(r.error().to_string(), "body missing required `model` field");
      }
    } else {
      // The parser's detail follows the fixed beginning of an error, hence the comparison by
      // prefix.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.body.substr(0, 80) << " -> " << got;
    }
  }
  // The Anthropic reader is the same shape.
  EXPECT_TRUE(extract_model_from_anthropic(R"({"model":"claude","max_tokens":5})"));
}

// Covers both directions on one header set: what is read from it, and what remains once the
// proxy's own headers are gone.
TEST(Metadata, AgentAndTags) {
  fields h;
  h.insert("Quillbeck-Agent", "first");
  h.insert("quillbeck-agent", "bad\x01value");  // skipped: the first valid value stays
  h.insert("Quillbeck-Tag-Team", "a");
  h.insert("quillbeck-tag-team", "b");
  // Nothing follows the prefix, so the tag is stored under an empty key and not dropped.
  h.insert("quillbeck-tag-", "empty name");
  // Tab is the one control character a value may hold.
  h.insert("Quillbeck-Tag-Env", "a\tb c");
  h.insert("x-other", "kept");
  auto m = extract_quillbeck_metadata(h);
  EXPECT_EQ(m.agent, "first");
  // Four tag headers give three tags, because the two spellings of "team" fall together.
  EXPECT_EQ(m.tags.size(), 3u);
  EXPECT_EQ(m.tags.at("team"), "b");
  EXPECT_EQ(m.tags.at(""), "empty name");
  EXPECT_EQ(m.tags.at("env"), "a\tb c");

  fields two;
  two.insert("quillbeck-agent", "a1");
  two.insert("quillbeck-agent", "a2");
  // Of two valid agent values the last one counts. In the set above the first stayed only because
  // the second was not valid.
  EXPECT_EQ(extract_quillbeck_metadata(two).agent, "a2");
  EXPECT_FALSE(extract_quillbeck_metadata(fields{}).agent);

  h.insert(http::bhttp::field::authorization, "Bearer k");
  h.insert("X-Other", "again");
  std::vector<std::string> left;
  // The agent header with the control byte is gone as well: it was ignored on reading, but must
  // not be passed on.
  for (const auto& f : without_quillbeck_headers(h)) {
    left.emplace_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  }
  // In the order the fields hold them (fields of one name stay together).
  EXPECT_EQ(left, (std::vector<std::string>{"x-other: kept", "X-Other: again",
                                            "Authorization: Bearer k"}));
}

TEST(OpenAiText, MessagesPromptInput) {
  // Each piece of message text is followed by a line break. The image part, the numeric content
  // and the bare string give nothing and raise no error.
  EXPECT_EQ(extract_openai_text(R"({"messages":[{"role":"user","content":"hi"},
      {"content":[{"type":"text","text":"yo"},{"type":"image_url","image_url":{}}]},
      {"content":5},"junk"]})"),
            "hi\nyo\n");
  // The prompt is preferred when both are strings, and a plain string gets no line break at its
  // end.
  EXPECT_EQ(extract_openai_text(R"({"prompt":"p","input":"i"})"), "p");
  // A prompt that is not a string is passed over in favour of the input.
  EXPECT_EQ(extract_openai_text(R"({"prompt":["a"],"input":"i"})"), "i");
  // Unreadable input gives an empty text and no error; refusing bad JSON is left to the reader of
  // the body's shape.
  EXPECT_EQ(extract_openai_text("not json"), "");

  tokenizer::TokenizerHandle tok;
  EXPECT_EQ(estimate_input_tokens_openai(tok, "gpt-4o", ""), 0);
  EXPECT_GT(estimate_input_tokens_openai(tok, "gpt-4o", "hello there"), 0);
  // This loader fails on every call, which forces the estimate down to its fallback on bytes.
  tokenizer::TokenizerHandle broken([](std::string_view) {
    return core::Result<std::shared_ptr<const tokenizer::TokenizerHandle::Encoder>, std::string>(
        core::Err{std::string("no encoder")});
  });
  // Five bytes divided by 4 and rounded up make 2.
  EXPECT_EQ(estimate_input_tokens_openai(broken, "gpt-4o", "12345"), 2);  // bytes / 4, up
}

// Responses bodies: every text the model reads, as for chat messages.
TEST(OpenAiText, ResponsesInput) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Line breaks follow the shape of the input. Instructions and the texts inside a list each end
  // with one, a plain string input does not: "be brief\nhello" against "rules\nq\n". Tool
  // arguments are counted in their unescaped form, so the wanted text is {"x":1} without the
  // backslashes. In the broken body the first item reads well, yet its text is discarded too.
  const Case cases[] = {
      {"a string input", R"({"model":"m","input":"hello"})", "hello"},
      {"instructions before a string input", R"({"instructions":"be brief","input":"hello"})",
       "be brief\nhello"},
      {"easy messages with string content",
       R"({"input":[{"role":"developer","content":"rules"},{"role":"user","content":"q"}]})",
       "rules\nq\n"},
      {"message items with input_text and output_text parts",
       R"({"instructions":"sys","input":[)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"},)"
       R"({"type":"input_image","image_url":"data:x"},{"type":"input_text","text":"b"}]},)"
       R"({"type":"message","role":"assistant","id":"msg_1","status":"completed",)"
       R"("content":[{"type":"output_text","text":"c","annotations":[]}]}]})",
       "sys\na\nb\nc\n"},
      {"tool calls and their results",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":1}"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"42"},)"
       R"({"type":"function_call_output","call_id":"c2","output":[)"
       R"({"type":"input_text","text":"rows"}]}]})",
       "{\"x\":1}\n42\nrows\n"},
      {"non-text items and elements are passed over",
       R"({"input":[{"type":"item_reference","id":"r"},"junk",7,{"content":null}]})", ""},
      {"the last input wins", R"({"input":[{"content":"old"}],"input":"new"})", "new"},
      {"instructions that are not a string", R"({"instructions":null,"input":"x"})", "x"},
      {"messages win over input", R"({"messages":[{"content":"m"}],"input":[{"content":"i"}]})",
       "m\n"},
      {"a broken item makes the whole body unread",
       R"({"input":[{"content":[{"type":"input_text","text":"a"}]}],"x":})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_openai_text(c.body), c.want) << c.name;
    // The same text read in the shape's pass (a `model` added where the body has none).
    const std::string body = std::string_view(c.body).find("\"model\"") != std::string_view::npos
                                 ? std::string(c.body)
                                 : std::string(R"({"model":"m",)") + (c.body + 1);
    // For the insertion above, the body's own opening brace is skipped: {"input":"x"} becomes
    // {"model":"m","input":"x"}.
    const auto preview = extract_model_from_openai(body, true);
    // The broken body gives no preview at all, which is compared as an empty text. For the others
    // the text is present because it was asked for.
    EXPECT_EQ(preview ? *preview->text : "", c.want) << c.name;
  }
}

// First checks the rewrite on its own, then that the splice point found during the intake leads to
// the same body.
TEST(IncludeUsage, Rewrite) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // nullptr: sent as received
  };
  // Added text goes to one of two places: right behind the opening brace of an existing
  // stream_options object, or, if there is none, right before the closing brace of the body. A
  // value the agent gave for include_usage stands, whether true or false. Bodies that go through
  // the document path come back with their members in sorted order and their whitespace gone,
  // which is why "model" moves ahead of "stream" there.
  const Case cases[] = {
      // Spliced into the received bytes.
      {"absent: added at the end", R"({"stream":true,"model":"m"})",
       R"({"stream":true,"model":"m","stream_options":{"include_usage":true}})"},
      {"whitespace kept", "{ \"stream\" : true ,\n \"model\":\"m\" }",
       "{ \"stream\" : true ,\n \"model\":\"m\" ,\"stream_options\":{\"include_usage\":true}}"},
      {"other options kept", R"({"stream":true,"stream_options":{"x":1}})",
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {"empty options", R"({"stream_options":{},"stream":true})",
       R"({"stream_options":{"include_usage":true},"stream":true})"},
      {"empty options with a space", R"({"stream":true,"stream_options":{ }})",
       R"({"stream":true,"stream_options":{"include_usage":true }})"},
      {"the name inside a nested object is not the option",
       R"({"stream":true,"stream_options":{"x":{"include_usage":false}}})",
       R"({"stream":true,"stream_options":{"include_usage":true,"x":{"include_usage":false}}})"},
      {"stream_options below the top level is not the member",
       R"({"stream":true,"metadata":{"stream_options":{}},"model":"m"})",
       R"({"stream":true,"metadata":{"stream_options":{}},"model":"m","stream_options":{"include_usage":true}})"},
      {"the names in strings are not members",
       R"({"stream":true,"model":"\"stream_options\":{\"include_usage\":false}"})",
       R"({"stream":true,"model":"\"stream_options\":{\"include_usage\":false}","stream_options":{"include_usage":true}})"},
      {"an escaped name is the member", R"({"stream":true,"stream_option\u0073":{}})",
       R"({"stream":true,"stream_option\u0073":{"include_usage":true}})"},
      {"text and numbers kept byte for byte", R"({"stream":true,"model":"é\u00e9","t":1.50,"n":1E2})",
       R"({"stream":true,"model":"é\u00e9","t":1.50,"n":1E2,"stream_options":{"include_usage":true}})"},
      {"a number too large for a double is still JSON", R"({"stream":true,"n":1e999})",
       R"({"stream":true,"n":1e999,"stream_options":{"include_usage":true}})"},
      // Left as received.
      {"the agent's true", R"({"stream":true,"stream_options":{"include_usage":true}})", nullptr},
      {"the agent's false", R"({"stream":true,"model":"m","stream_options":{"include_usage":false}})",
       nullptr},
      {"options not an object", R"({"stream":true,"stream_options":7})", nullptr},
      {"null options", R"({"stream":true,"stream_options":null})", nullptr},
      {"not streamed", R"({"stream":false,"model":"m"})", nullptr},
      {"no stream", R"({ "model" : "m" })", nullptr},
      {"stream not a boolean", R"({"stream":"true"})", nullptr},
      {"not an object", R"([{"stream":true}])", nullptr},
      // Repeated members, where the last counts: read as a document and written back whole.
      {"options repeated", R"({"stream":true,"stream_options":{"include_usage":false},"stream_options":{"x":1}})",
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {"stream repeated, last true", R"({"stream":false,"stream":true,"model":"m"})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {"stream repeated, last false", R"({"stream":true,"stream":false})", nullptr},
      {"options repeated, the last one the agent's",
       R"({"stream":true,"stream_options":{},"stream_options":{"include_usage":false}})", nullptr},
      {"a byte order mark", "\xEF\xBB\xBF{\"stream\":true,\"model\":\"m\"}",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    // The result has two layers: an error means the body is not JSON, and an empty value inside a
    // success means that it goes out as received.
    auto r = inject_openai_include_usage(c.body);
    ASSERT_TRUE(r) << c.name;
    if (c.want == nullptr) {
      EXPECT_FALSE(*r) << c.name << ": " << **r;
    } else {
      // Fatal, because the next line reads the rewritten body and there would be none.
      ASSERT_TRUE(*r) << c.name;
      EXPECT_EQ(**r, c.want) << c.name;
    }
  }
  // The splice the intake finds in its pass gives the same body as a scan of its own (a `model`
  // added where the body has none, for the intake to pass it); only repeated options leave it
  // to the document path.
  std::size_t compared = 0;
  for (const auto& c : cases) {
    std::string body = c.body;
    // The insertion goes in at index 1, directly behind the brace, so it needs a body that starts
    // with an object and a first member. The array and the body with a byte order mark do not and
    // stay as they are.
    if (body.find("\"model\"") == std::string::npos && body.starts_with("{\"")) {
      body.insert(1, R"("model":"m",)");
    }
    const auto preview = extract_model_from_openai(body, true);
    if (!preview) continue;
    // Counted so that the loop cannot pass by skipping its cases: a reader that began to refuse
    // more bodies would change the total checked below.
    ++compared;
    // The intake has an answer even for bodies that need no change. Where stream_options is
    // repeated it leaves this empty, and the rewrite has to find out for itself.
    EXPECT_EQ(preview->include_usage.has_value(),
              std::string_view(c.name).find("options repeated") == std::string_view::npos)
        << c.name;
    // Given the intake's finding, the rewrite must match the call below, which receives only the
    // body.
    const auto known = inject_openai_include_usage(body, preview->include_usage);
    const auto own = inject_openai_include_usage(body);
    ASSERT_TRUE(known && own) << c.name;
    EXPECT_EQ(*known, *own) << c.name;
  }
  // Not read by the intake: both stream repeats, the string stream, the array, the mark.
  EXPECT_EQ(compared, std::size(cases) - 5);
  // An object left open, text after the end, and an escape for half of a surrogate pair, which
  // stands for no character.
  for (const char* bad : {"{", R"({"stream":true} x)", R"({"stream":true,"s":"\ud800"})"}) {
    auto r = inject_openai_include_usage(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string().rfind("body is not valid JSON: ", 0), 0u) << bad;
  }
}

// max_tokens, stream, metadata and temperature are dropped. The rest is written without whitespace
// and with sorted members, also inside a message, where content now comes before role.
TEST(CountBody, KeepsOnlyWhatTheEndpointAccepts) {
  auto b = count_tokens_body(R"({ "max_tokens": 100, "model": "claude", "stream": true,
      "messages": [ {"role":"user","content":"hi"} ], "system": "s", "metadata": {},
      "tools": [], "tool_choice": {"type":"auto"}, "thinking": {"type":"enabled"},
      "temperature": 1 })");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"claude","system":"s",)"
            R"("thinking":{"type":"enabled"},"tool_choice":{"type":"auto"},"tools":[]})");
  // Valid JSON is not enough: an array has no members to pick from, so it fails like text that is
  // no JSON at all.
  EXPECT_FALSE(count_tokens_body("[1]"));
  EXPECT_FALSE(count_tokens_body("nope"));
}

// Costs are whole cents rounded up, so that a priced request with at least one token is never
// projected as free.
TEST(Prices, ProjectedCostAndAllowances) {
  config::PricingTable t;
  t.model.push_back(config::ModelPrice{"openai", "m", 3, 0});
  // One token at 3 cents per million is 0.000003 cents, which becomes 1. The 512 adds nothing,
  // since the second price is 0.
  EXPECT_EQ(projected_cost_cents(t, "openai", "m", 1, 512), 1);  // 3 / 1e6 rounded up
  EXPECT_EQ(projected_cost_cents(t, "openai", "m", 0, 512), 0);
  // A model missing from the table costs 0, even at a million tokens.
  EXPECT_EQ(projected_cost_cents(t, "openai", "unpriced", 1'000'000, 512), 0);
  EXPECT_EQ(output_allowance("anthropic"), 1024);
  EXPECT_EQ(output_allowance("openai"), 512);
  // Rounded up again: (10 + 3) / 4 gives 3, where plain division would give 2.
  EXPECT_EQ(bytes_div4_ceil(10), 3);
  EXPECT_EQ(bytes_div4_ceil(0), 0);
}

// The links are meant to be opened from an alert or an answer, so they need an address that a
// browser can reach.
TEST(Links, PanelBaseAndCapsList) {
  EXPECT_EQ(panel_base_url("127.0.0.1", 4747), "http://127.0.0.1:4747");
  EXPECT_EQ(panel_base_url("0.0.0.0", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(panel_base_url("::", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(panel_base_url("::1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(panel_base_url("10.1.2.3", 9000), "http://10.1.2.3:9000");
  // An IPv6 address needs brackets in a URL, or its colons would run into the one before the port.
  EXPECT_EQ(panel_base_url("fd00::5", 9000), "http://[fd00::5]:9000");
  EXPECT_EQ(appeal_url("http://127.0.0.1:4747", core::CapId::parse("daily").value()),
            "http://127.0.0.1:4747/#caps/daily");
  std::vector<core::CapId> caps{core::CapId::parse("a").value(), core::CapId::parse("b").value()};
  // The form for messages puts a space after the comma and the JSON form below does not, so one
  // cannot stand in for the other.
  EXPECT_EQ(caps_list_text(caps), R"(["a", "b"])");
  EXPECT_EQ(caps_list_text({}), "[]");
  EXPECT_EQ(caps_json(caps).dump(), R"(["a","b"])");
}

}  // namespace
}  // namespace quillbeck::proxy
