/*
 * Feeds event-stream text to SseParser and compares the events that come out, first with limits no
 * input reaches, then with limits of 16 and 64 bytes that the input exceeds. The table test goes
 * through feed_in_pieces, which cuts the same text at different places, so a result that depends
 * on chunk borders shows up as a mismatch. The remaining tests drive a parser directly, because
 * they need a particular cut, a small limit or a look at held_bytes() between calls.
 */
#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillbeck::http {
namespace {

// One parser takes all the pieces, so whatever a cut leaves unfinished has to survive inside it
// until the next call. The last piece may be shorter, as substr stops at the end of the text.
std::vector<SseEvent> feed_in_pieces(std::string_view text, std::size_t piece) {
  SseParser p;
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    p.feed(text.substr(i, piece), [&](SseEvent&& e) { out.push_back(std::move(e)); });
  }
  return out;
}

// The retry field is fixed to nullopt and SseEvent compares all its fields, so a table case built
// with this also asserts that no retry was reported.
SseEvent ev(std::string event, std::string data, std::string id = {}) {
  return SseEvent{std::move(event), std::move(data), std::move(id), std::nullopt};
}

struct Case {
  const char* name;
  std::string text;
  std::vector<SseEvent> want;
};

TEST(SseParser, EventsSurviveEveryChunking) {
  std::vector<Case> cases = {
      {"lf", "event: a\ndata: 1\n\n", {ev("a", "1")}},
      {"crlf", "event: a\r\ndata: 1\r\n\r\n", {ev("a", "1")}},
      {"bare cr", "event: a\rdata: 1\r\r", {ev("a", "1")}},
      {"multi-line data", "data: x\ndata: y\ndata:\n\n", {ev("", "x\ny\n")}},
      {"no space after colon", "data:x\n\n", {ev("", "x")}},
      {"only one leading space is removed", "data:  x\n\n", {ev("", " x")}},
      {"comments and unknown fields ignored", ": keep-alive\nfoo: bar\ndata: d\n\n", {ev("", "d")}},
      {"event without data is not dispatched", "event: ping\n\ndata: 2\n\n", {ev("", "2")}},
      {"field without colon", "data\n\n", {ev("", "")}},
      {"id carries over", "id: 7\ndata: a\n\ndata: b\n\n", {ev("", "a", "7"), ev("", "b", "7")}},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {ev("", "a")}},
      {"byte order mark skipped", "\xEF\xBB\xBF" "data: a\n\n", {ev("", "a")}},
      {"openai stream",
       "data: {\"x\":1}\n\ndata: {\"usage\":{\"prompt_tokens\":12}}\n\ndata: [DONE]\n\n",
       {ev("", "{\"x\":1}"), ev("", "{\"usage\":{\"prompt_tokens\":12}}"), ev("", "[DONE]")}},
      {"anthropic stream",
       "event: message_start\r\ndata: {}\r\n\r\nevent: message_delta\r\ndata: {\"usage\":{}}\r\n\r\n",
       {ev("message_start", "{}"), ev("message_delta", "{\"usage\":{}}")}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte cut inside each CR LF pair and inside the three-byte mark; the whole text
    // as one piece takes the path where lines are views into the chunk instead of being assembled.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              c.text.size() ? c.text.size() : 1}) {
      EXPECT_EQ(feed_in_pieces(c.text, piece), c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(SseParser, CrLfSplitAcrossChunksIsOneLineEnd) {
  SseParser p;
  EXPECT_TRUE(p.feed("data: a\r").empty());
  EXPECT_TRUE(p.feed("\n").empty());  // the LF belongs to the CR: no blank line yet
  // The CR makes the blank line that dispatches the event; the LF after it is skipped within the
  // same chunk.
  auto out = p.feed("\r\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "a");
}

TEST(SseParser, RetryFieldOnlyWhenAllDigits) {
  SseParser p;
  auto out = p.feed("retry: 1500\ndata: a\n\nretry: 1.5\ndata: b\n\n");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].retry, 1500u);
  // The value 1.5 fails on its dot, yet its event is still delivered. The empty field also shows
  // that 1500 did not leak from the first event, which relies on the reset after dispatch.
  EXPECT_EQ(out[1].retry, std::nullopt);
}

TEST(SseParser, OverlongLineDropsItsEventOnly) {
  SseParser p(16);
  std::vector<SseEvent> out;
  auto sink = [&](SseEvent&& e) { out.push_back(std::move(e)); };
  p.feed("data: ", sink);
  // Six bytes are already held, and 6 + 40 = 46 passes the limit of 16, so the held part is
  // discarded and the rest of the line is skipped up to its LF.
  p.feed(std::string(40, 'x'), sink);
  // The first LF ends the overlong line and the second ends its event, which clears the drop mark
  // before the next data line.
  p.feed("\n\ndata: ok\n\n", sink);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "ok");
}

// A line over the limit is dropped with its event however the stream is cut, also when the whole
// line arrives in one chunk; the id or event name it carried is not kept.
TEST(SseParser, OverlongLineInOneChunkIsDroppedToo) {
  const std::string long_id = "id: " + std::string(100, 'i') + "\n";
  const std::string long_event = "event: " + std::string(100, 'e') + "\n";
  const std::string stream = long_id + "data: a\n\n" + long_event + "data: b\n\ndata: c\n\n";
  SseParser whole(16);
  const auto all = whole.feed(stream);
  SseParser bytes(16);
  std::vector<SseEvent> each;
  // Fed bytewise, a line is given up at its 17th byte; fed whole, its full length is checked at
  // once. Both paths must agree.
  for (char c : stream) {
    for (auto& e : bytes.feed(std::string_view(&c, 1))) each.push_back(std::move(e));
  }
  EXPECT_EQ(all, each);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].data, "c");
  // Ids outlive their event, so a kept overlong id would appear here, two events later.
  EXPECT_EQ(all[0].id, "");
  EXPECT_EQ(all[0].event, "");
  // The factor five stands for the five strings held_bytes() adds up, each at most one limit long.
  EXPECT_LE(whole.held_bytes(), 5 * 16u);
}

// Whatever a peer sends, the parser holds at most a few times its limit, and no event it passes
// on is longer than the limit; a proper event after the flood still comes through.
TEST(SseParser, MemoryStaysBoundedWhateverComes) {
  constexpr std::size_t kLimit = 64;
  auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string prefix;
    std::string unit;  // sent 200,000 times
  };
  std::vector<Case> cases = {
      {"empty data lines after an overlong line", "data: " + std::string(100, 'x') + "\n",
       "data:\n"},
      {"empty data lines", "", "data:\n"},
      {"short data lines", "", "data: ab\n"},
      {"event lines", "", "event: abc\n"},
      {"one endless line", "data: ", "x"},
      {"comment lines", "", ": keep-alive\r\n"},
  };
  for (const auto& c : cases) {
    SseParser p(kLimit);
    std::size_t longest = 0;
    auto sink = [&](SseEvent&& e) { longest = std::max(longest, e.data.size()); };
    p.feed(c.prefix, sink);
    // Each block holds whole units, so 200 feeds of 1,000 units make the 200,000 and memory is
    // sampled between feeds. With "data: ab", 21 lines join to 62 bytes; the 22nd would make 65,
    // over 64, and drops the event.
    const std::string block = repeat(c.unit, 1000);
    std::size_t most_held = 0;
    for (int i = 0; i < 200; ++i) {
      p.feed(block, sink);
      most_held = std::max(most_held, p.held_bytes());
    }
    std::vector<SseEvent> after;
    // The leading line ends close whatever the flood left open: the endless line needs one for
    // itself and one for its event.
    p.feed("\n\ndata: ok\n\n", [&](SseEvent&& e) { after.push_back(std::move(e)); });
    EXPECT_LE(most_held, 5 * kLimit) << c.name;
    EXPECT_LE(longest, kLimit) << c.name;
    for (const auto& e : after) EXPECT_LE(e.data.size(), kLimit) << c.name;
    ASSERT_FALSE(after.empty()) << c.name;
    EXPECT_EQ(after.back().data, "ok") << c.name;
  }
}

}  // namespace
}  // namespace quillbeck::http
