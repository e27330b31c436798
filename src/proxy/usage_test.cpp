/*
 * Checks the token counts read from complete response bodies through `parse_usage` and from event
 * streams through `StreamUsageParser`. Most tests are tables that pair an input with the `Usage`
 * it must give. Stream rows go through `feed_all_ways`, which feeds the same bytes in several cuts
 * and hands back one result for comparison with the row. The last test drives a parser by hand,
 * because it has to look at the held memory between two chunks.
 */
#include "proxy/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbeck::proxy {
namespace {

using I = std::optional<std::int64_t>;

// Expected values are written in order: prompt tokens, output tokens, then the cache parts as
// tokens written, the share of those written for one hour, and tokens read. A count left empty
// means unknown, which is not the same as 0: the row with `-0` expects a known 0.
TEST(ParseUsage, WholeBodies) {
  struct Case {
    const char* provider;
    std::string body;
    Usage want;
  };
  // Two rows show how cache writes are counted. With a total of 10000 and lifetimes of 6000 and
  // 4000, the prompt is 5 + 10000 = 10005, so the lifetimes are not added a second time. Without a
  // total, the repeated object's last value gives 2 + 3 = 5 written, and the prompt is 1 + 5 = 6;
  // the 9 of the first object is dropped.
  const Case cases[] = {
      {"anthropic", R"({"usage":{"input_tokens":10,"output_tokens":5}})", {10, 5}},
      {"anthropic", R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {}},
      {"openai", R"({"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})", {7, 3}},
      // Responses bodies name the counts like Anthropic.
      {"openai", R"({"usage":{"input_tokens":4,"output_tokens":9}})", {4, 9}},
      // The first name wins when it is an integer; else the second is read.
      {"openai", R"({"usage":{"prompt_tokens":"x","input_tokens":2,"completion_tokens":1}})", {2, 1}},
      {"openai", R"({"usage":{"prompt_tokens":1.5,"completion_tokens":null}})", {}},
      // Unknown stays unknown: wrong types, negatives, past int64, no usage, not JSON.
      {"anthropic", R"({"usage":{"input_tokens":-3,"output_tokens":"5"}})", {}},
      {"anthropic", R"({"usage":{"input_tokens":9223372036854775808,"output_tokens":2}})",
       {std::nullopt, 2}},
      {"anthropic", R"({"usage":{"input_tokens":9223372036854775807}})",
       {9223372036854775807LL, std::nullopt}},
      {"anthropic", R"({"id":"x"})", {}},
      {"anthropic", R"({"usage":[1,2]})", {}},
      {"openai", "not json", {}},
      {"openai", R"([{"usage":{"prompt_tokens":1}}])", {}},
      {"openai", "", {}},
      {"openai", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} trailing)", {}},
      // The last value of a repeated name wins, for the counts and for `usage` itself.
      {"openai", R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","input_tokens":6}})", {6, {}}},
      {"anthropic", R"({"usage":{"input_tokens":1},"usage":{"output_tokens":2}})", {{}, 2}},
      {"anthropic", R"({"usage":{"input_tokens":1},"usage":null})", {}},
      // Escaped names, "-0", exponents, nested values and other members around it.
      {"openai", R"({"id":[{"usage":{"prompt_tokens":9}}],"usage":{"prompt\u005ftokens":3,)"
                 R"("x":{"completion_tokens":8},"completion_tokens":-0}})",
       {3, 0}},
      {"anthropic", R"({"usage":{"input_tokens":1e2,"output_tokens":20.0}})", {}},
      {"anthropic", R"({"usage":{"input_tokens":01}})", {}},
      {"anthropic", R"({"usage":{"input_tokens":5}, "bad": "\x"})", {}},
      // Prompt caching. Anthropic reports the cache's share beside `input_tokens`: the whole
      // prompt is their sum, the parts kept for pricing.
      {"anthropic",
       R"({"usage":{"input_tokens":5,"cache_creation_input_tokens":10000,)"
       R"("cache_read_input_tokens":90000,"output_tokens":2000}})",
       {100'005, 2000, {10'000, 0, 90'000}}},
      {"anthropic",
       R"({"usage":{"input_tokens":5,"cache_creation_input_tokens":10000,)"
       R"("cache_read_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":6000,)"
       R"("ephemeral_1h_input_tokens":4000},"output_tokens":7,"service_tier":"standard"}})",
       {10'005, 7, {10'000, 4'000, 0}}},
      // Without the total, the lifetimes' counts make it; a repeated object's last value wins.
      {"anthropic",
       R"({"usage":{"input_tokens":1,"cache_creation":{"ephemeral_1h_input_tokens":9},)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":3}}})",
       {6, {}, {5, 3, 0}}},
      // Cache counts alone still give the prompt; unknown cache counts add nothing.
      {"anthropic", R"({"usage":{"cache_read_input_tokens":50,"output_tokens":1}})",
       {50, 1, {0, 0, 50}}},
      {"anthropic", R"({"usage":{"input_tokens":5,"cache_read_input_tokens":null,)"
                    R"("cache_creation_input_tokens":-1,"cache_creation":7}})",
       {5, {}}},
      // OpenAI's prompt already holds its cached part, which is kept for pricing.
      {"openai",
       R"({"usage":{"prompt_tokens":2006,"completion_tokens":300,"total_tokens":2306,)"
       R"("prompt_tokens_details":{"cached_tokens":1920,"audio_tokens":0},)"
       R"("completion_tokens_details":{"reasoning_tokens":0}}})",
       {2006, 300, {0, 0, 1920}}},
      {"openai",
       R"({"usage":{"input_tokens":2006,"input_tokens_details":{"cached_tokens":1920},)"
       R"("output_tokens":300,"output_tokens_details":{"reasoning_tokens":0}}})",
       {2006, 300, {0, 0, 1920}}},
      // A cached count past the prompt is the whole prompt; the other wire's names are not read.
      {"openai", R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":99}}})",
       {10, {}, {0, 0, 10}}},
      {"openai", R"({"usage":{"prompt_tokens":10,"cache_read_input_tokens":99}})", {10, {}}},
      {"anthropic", R"({"usage":{"input_tokens":10,"prompt_tokens_details":{"cached_tokens":9}}})",
       {10, {}}},
      {"openai", R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":1})"
                 R"(,"prompt_tokens_details":{"cached_tokens":[}}})",
       {}},
      // A byte order mark before the text is passed over; anywhere else it is not JSON.
      {"openai", "\xEF\xBB\xBF" R"({"usage":{"prompt_tokens":1}})", {1, {}}},
      {"openai", R"({"usage":{"prompt_tokens":1}})" "\xEF\xBB\xBF", {}},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure prints the provider and the body to tell which one
    // broke. EXPECT rather than ASSERT lets the remaining rows still run.
    EXPECT_EQ(parse_usage(c.provider, c.body), c.want) << c.provider << " " << c.body;
  }
}

// Feeds the stream whole, byte by byte and split at every position: the result never depends
// on where the chunks were cut.
Usage feed_all_ways(Wire wire, const std::string& stream) {
  // The parser fed in one piece is the reference: the other ways are compared with it, and its
  // result goes back to the caller, which checks it against the expected counts.
  StreamUsageParser whole(wire);
  whole.feed(stream);
  // Single bytes put a chunk border inside each name, escape, line ending and byte order mark at
  // once, so state has to survive from one call to the next.
  StreamUsageParser bytes(wire);
  // The view points at the loop's own copy of the byte, which is gone after this pass. A parser
  // that kept the view instead of the byte would read a dead variable.
  for (char c : stream) bytes.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.usage(), whole.usage());
  // Starting at 1 and stopping before the size keeps both parts non-empty, so n bytes give n - 1
  // cuts. The work grows with the square of the length; the longest stream passed here is about
  // 1,300 bytes, and much longer ones would make the tests slow.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    // A new parser for each cut, since counts already read and the end of the stream are
    // remembered and would leak into the next comparison.
    StreamUsageParser two(wire);
    two.feed(std::string_view(stream).substr(0, cut));
    two.feed(std::string_view(stream).substr(cut));
    EXPECT_EQ(two.usage(), whole.usage()) << "cut at " << cut;
  }
  return whole.usage();
}

// Covers the two places where the counts stand, a top-level `usage` and the one inside `response`,
// and what ends or does not end the reading. A null `usage` in an early chunk must leave the
// parser waiting for the real one, while `[DONE]` makes it ignore what follows.
TEST(StreamUsage, OpenAiShapes) {
  struct Case {
    const char* name;
    std::string stream;
    Usage want;
  };
  // In the garbage row each count is judged on its own: -1 is refused and stays unknown, while the
  // 5 beside it is kept. The text delta whose value is the word "usage" must not be taken for a
  // member of that name.
  const Case cases[] = {
      {"chat with usage before [DONE]",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34}}\n\n"
       "data: [DONE]\n\n",
       {12, 34}},
      {"completions, CRLF lines",
       "data: {\"choices\":[{\"text\":\"a\"}]}\r\n\r\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       {1, 2}},
      {"no usage asked", "data: {\"choices\":[]}\n\ndata: [DONE]\n\n", {}},
      {"usage after [DONE] is not read",
       "data: [DONE]\n\ndata: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n", {}},
      {"responses: response.completed",
       "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
       "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"usage\"}\n\n"
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\","
       "\"usage\":{\"input_tokens\":21,\"output_tokens\":8,\"total_tokens\":29}}}\n\n",
       {21, 8}},
      {"chat: the cached part of the prompt",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2006,\"completion_tokens\":300,"
       "\"prompt_tokens_details\":{\"cached_tokens\":1920,\"audio_tokens\":0}}}\n\ndata: [DONE]\n\n",
       {2006, 300, {0, 0, 1920}}},
      {"responses: the cached part of the prompt",
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{"
       "\"usage\":{\"input_tokens\":2006,\"input_tokens_details\":{\"cached_tokens\":1920},"
       "\"output_tokens\":300,\"output_tokens_details\":{\"reasoning_tokens\":0}}}}\n\n",
       {2006, 300, {0, 0, 1920}}},
      {"garbage events are skipped",
       "data: {not json \"usage\"\n\n: comment\n\ndata: {\"usage\":\"none\"}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":5}}\n\n",
       {std::nullopt, 5}},
  };
  for (const auto& c : cases) {
    // The trace also labels failures raised inside `feed_all_ways`, whose own checks know nothing
    // of the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all_ways(Wire::kOpenAi, c.stream), c.want);
  }
}

// Here the counts are gathered over several events: message_start gives the first values,
// message_delta replaces the ones it names, and message_stop ends the reading.
TEST(StreamUsage, AnthropicShapes) {
  // Gives a prompt of 25 + 3 = 28 and an early output count of 1, which stands unless a later
  // event replaces it.
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
      "\"usage\":{\"input_tokens\":25,\"cache_read_input_tokens\":3,\"output_tokens\":1}}}\n\n";
  // The text itself contains "message_delta usage", so a parser that searched the bytes for an
  // event's name would be misled by it.
  const std::string delta_text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":"
      "\"message_delta usage\"}}\n\n";
  // Names the output count alone; the input and cache counts of message_start have to survive it.
  const std::string delta =
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{},\"usage\":"
      "{\"output_tokens\":15}}\n\n";
  const std::string stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  struct Case {
    const char* name;
    std::string stream;
    Usage want;
  };
  // The prompt is made from the latest value of each part, not added up from event to event. When
  // message_delta raises the input from 25 to 26, the 3 cache reads known from message_start still
  // count: 26 + 3 = 29. In the row with lifetimes, message_delta has no `cache_creation`, so the
  // 4000 one-hour tokens stay, and the prompt becomes 5 + 10000 + 90000 = 100005.
  const Case cases[] = {
      // The cache reads of message_start are part of the prompt.
      {"input from message_start, output from message_delta", start + delta_text + delta + stop,
       {28, 15, {0, 0, 3}}},
      {"the last value of each count wins",
       start + delta +
           "event: message_delta\ndata: {\"usage\":{\"input_tokens\":26,\"output_tokens\":16}}\n\n",
       {29, 16, {0, 0, 3}}},
      {"message_delta alone", delta + stop, {std::nullopt, 15}},
      {"nothing after message_stop counts",
       start + stop + "event: message_delta\ndata: {\"usage\":{\"output_tokens\":99}}\n\n",
       {28, 1, {0, 0, 3}}},
      {"wrong types keep what is known",
       start + "event: message_delta\ndata: {\"usage\":{\"output_tokens\":\"many\"}}\n\n",
       {28, 1, {0, 0, 3}}},
      {"cache writes with their lifetimes; message_delta's later values win",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{"
       "\"input_tokens\":5,\"cache_creation_input_tokens\":10000,\"cache_read_input_tokens\":0,"
       "\"cache_creation\":{\"ephemeral_5m_input_tokens\":6000,\"ephemeral_1h_input_tokens\":4000},"
       "\"output_tokens\":1}}}\n\n" +
           delta_text +
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":5,"
           "\"cache_creation_input_tokens\":10000,\"cache_read_input_tokens\":90000,"
           "\"output_tokens\":2000}}\n\n" +
           stop,
       {100'005, 2000, {10'000, 4'000, 90'000}}},
      {"no usage events", delta_text + stop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all_ways(Wire::kAnthropic, c.stream), c.want);
  }
}

// Each event's JSON is read as its parsed document would be: only the members the wire names,
// the last value of a repeated name, nothing from an event that is not one well-formed object.
TEST(StreamUsage, EventsReadAsTheirDocument) {
  // Follows an event that must give nothing. A result of {7, 1} proves two things at once: the
  // first event's counts were not taken, and it did not end the reading, or this one would have
  // been ignored.
  const std::string later_openai =
      "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":1}}\n\n";
  // Makes 25 known beforehand, so that a row can show whether a later event adds to it, replaces
  // it or leaves it alone.
  const std::string start =
      "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":25}}}\n\n";
  struct Case {
    const char* name;
    Wire wire;
    std::string stream;
    Usage want;
  };
  // Some rows depend on the event being held back until its JSON is complete. The broken
  // message_delta lacks its last brace, so neither its 15 nor its 1 may show, though both stand
  // before the error. The 600 brackets are balanced, so depth alone can refuse them. Sums: the
  // repeated message gives 4 + 6 = 10 without the first one's 9, and the last row gives 25 + 20 +
  // 30 + 100 = 175.
  const Case cases[] = {
      // OpenAI: the top-level `usage`, else the `response`'s.
      {"a null usage gives way to the response's", Wire::kOpenAi,
       "data: {\"usage\":null,\"response\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}}\n\n",
       {3, 4}},
      {"the top-level usage before the response's", Wire::kOpenAi,
       "data: {\"response\":{\"usage\":{\"input_tokens\":3}},\"usage\":{\"prompt_tokens\":5}}\n\n",
       {5, {}}},
      {"a later null usage leaves none: the stream reads on", Wire::kOpenAi,
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1},\"usage\":null}\n\n" +
           later_openai,
       {7, 1}},
      {"a later response without usage leaves none", Wire::kOpenAi,
       "data: {\"response\":{\"usage\":{\"input_tokens\":1}},\"response\":{\"id\":\"r\"}}\n\n" +
           later_openai,
       {7, 1}},
      {"usage named only inside strings", Wire::kOpenAi,
       "data: {\"delta\":\"\\\"usage\\\":{\\\"prompt_tokens\\\":5}\",\"x\":[\"usage\"]}\n\n" +
           later_openai,
       {7, 1}},
      {"a usage object deeper down is not the event's", Wire::kOpenAi,
       "data: {\"choices\":[{\"usage\":{\"prompt_tokens\":5}}],\"m\":{\"usage\":{}}}\n\n" +
           later_openai,
       {7, 1}},
      {"a syntax error after the usage: nothing read", Wire::kOpenAi,
       "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1},\"x\":tru}\n\n" +
           later_openai,
       {7, 1}},
      {"trailing bytes: nothing read", Wire::kOpenAi,
       "data: {\"usage\":{\"prompt_tokens\":5}} {}\n\n" + later_openai, {7, 1}},
      {"an invalid escape in another member: nothing read", Wire::kOpenAi,
       "data: {\"usage\":{\"prompt_tokens\":5},\"s\":\"\\q\"}\n\n" + later_openai, {7, 1}},
      {"nesting past the limit: nothing read", Wire::kOpenAi,
       "data: {\"usage\":{\"prompt_tokens\":5},\"deep\":" + std::string(600, '[') +
           std::string(600, ']') + "}\n\n" + later_openai,
       {7, 1}},
      {"data lines joined", Wire::kOpenAi,
       "data: {\"usage\":\ndata: {\"prompt_tokens\":3,\ndata: \"completion_tokens\":2}}\n\n", {3, 2}},
      {"a byte order mark before the event's JSON", Wire::kOpenAi,
       "data: ok\n\ndata: \xEF\xBB\xBF{\"usage\":{\"prompt_tokens\":3}}\n\n", {3, {}}},
      // Anthropic: `message.usage` of message_start, `usage` of message_delta.
      {"message_start's top-level usage is not read", Wire::kAnthropic,
       "event: message_start\ndata: {\"usage\":{\"input_tokens\":9},\"message\":{}}\n\n", {}},
      {"message_delta's message is not read", Wire::kAnthropic,
       "event: message_delta\ndata: {\"message\":{\"usage\":{\"output_tokens\":9}}}\n\n", {}},
      {"a repeated message: the last one's usage", Wire::kAnthropic,
       "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":9}},"
       "\"message\":{\"usage\":{\"input_tokens\":4,\"cache_creation\":{"
       "\"ephemeral_1h_input_tokens\":6}}}}\n\n",
       {10, {}, {6, 6, 0}}},
      {"a repeated message without usage: none", Wire::kAnthropic,
       "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":9}},"
       "\"message\":{\"id\":\"m\"}}\n\n",
       {}},
      {"an escaped name is read", Wire::kAnthropic,
       start + "event: message_delta\ndata: {\"usag\\u0065\":{\"output_tok\\u0065ns\":15}}\n\n",
       {25, 15}},
      {"a broken message_delta keeps what was known", Wire::kAnthropic,
       start + "event: message_delta\ndata: {\"usage\":{\"output_tokens\":15,\"input_tokens\":1}\n\n",
       {25, {}}},
      {"every cache count of message_delta", Wire::kAnthropic,
       start + "event: message_delta\ndata: {\"usage\":{\"output_tokens\":15,"
               "\"cache_read_input_tokens\":100,\"cache_creation\":{\"ephemeral_5m_input_tokens\":"
               "20,\"ephemeral_1h_input_tokens\":30}}}\n\n",
       {175, 15, {50, 30, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all_ways(c.wire, c.stream), c.want);
  }
}

// OpenAI events are read only when they name "usage": the name is found wherever it stands,
// after padding made of its own letters and after near misses.
TEST(StreamUsage, UsageNameFoundAtEveryOffset) {
  // The pads are near misses for a search by letters: the name's parts, its reverse, the bare
  // name, and the name between escaped quotes, which is still text inside a string. The loop
  // variable is a std::string because the literals are joined to it with `+` below.
  for (const std::string pad : {"", "s", "ua", "\\\"usag", "egasu", "usage", "\\\"usage\\\""}) {
    // Moves the real name through 18 neighbouring offsets for each of the 7 pads, 126 streams in
    // all, so that a search working on blocks of bytes meets it at different places within a
    // block.
    for (std::size_t n = 0; n <= 17; ++n) {
      std::string filler;
      // Repeats the name's letters: n = 7 gives "usageus".
      for (std::size_t i = 0; i < n; ++i) filler += "usage"[i % 5];
      // The member `usag` stands right before the real one and differs from it only at the closing
      // quote, so a search has to recover from a partial match. The prompt count is n itself,
      // which ties each result to its own stream; n = 0 must come out as a known 0.
      const std::string stream = "data: {\"p\":\"" + pad + filler +
                                 "\",\"usag\":0,\"usage\":{\"prompt_tokens\":" +
                                 std::to_string(n) + ",\"completion_tokens\":1}}\n\n";
      SCOPED_TRACE(stream);
      // The cast is needed because braces refuse to narrow `std::size_t`. The outer parentheses
      // keep the macro from splitting its arguments at the comma inside the braces.
      EXPECT_EQ(feed_all_ways(Wire::kOpenAi, stream), (Usage{static_cast<std::int64_t>(n), 1}));
    }
  }
}

// An event too large to hold is dropped as a whole, and the parser must then pick up the next
// event as usual.
TEST(StreamUsage, OversizedEventIsSkippedAndMemoryStaysBounded) {
  StreamUsageParser p(Wire::kOpenAi);
  const std::string big(3 * 1024 * 1024, 'x');
  // The counts come complete before the padding, so a parser that took them as soon as it saw them
  // would fail the check below.
  p.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1},\"pad\":\"");
  // Feeds the 3 MiB as 48 pieces of 64 KiB, all within a single unfinished line.
  for (std::size_t i = 0; i < big.size(); i += 64 * 1024) {
    p.feed(std::string_view(big).substr(i, 64 * 1024));
    // Checked after each piece, since a check after the loop would miss a peak that was released
    // in between.
    EXPECT_LE(p.held_bytes(), 5 * StreamUsageParser::kLineLimit);
  }
  // Closes the string, the object and the event. The JSON is well formed, so its size is the one
  // reason for skipping it.
  p.feed("\"}\n\n");
  EXPECT_FALSE(p.usage().any());
  p.feed("data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n\n");
  EXPECT_EQ(p.usage(), (Usage{2, 3}));
  // No `[DONE]` was sent: reading an event with usage is enough to finish an OpenAI stream.
  EXPECT_TRUE(p.done());
}

}  // namespace
}  // namespace quillbeck::proxy
