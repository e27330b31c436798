#pragma once
// Incremental parser of a server-sent-events stream (the text/event-stream format).
//
// Bytes are fed as they arrive, cut anywhere: an event may span chunks, a CR LF pair may be
// split between two chunks, and lines may end in CR LF, LF or CR. Comment lines (starting with
// ':') and unknown fields are ignored; multi-line data is joined with LF; a blank line ends the
// event. An event with no data line is not dispatched, as the format prescribes. An unfinished
// event at the end of the stream is dropped.
//
// A line longer than the line limit is dropped with the event it belongs to, and so is an event
// whose joined data would pass the same limit, so a hostile peer cannot grow the parser's memory
// without bound: held_bytes() stays within five times the limit whatever comes. Not
// thread-safe: one parser per stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbeck::http {

struct SseEvent {
  std::string event;  // the `event` field; empty when none was given (the default type "message")
  std::string data;   // the `data` lines joined with LF
  std::string id;     // the last `id` field seen in the stream so far
  std::optional<std::uint64_t> retry;  // a `retry` field of this event, when it was all digits

  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  static constexpr std::size_t kDefaultLineLimit = 4 * 1024 * 1024;

  explicit SseParser(std::size_t line_limit = kDefaultLineLimit) : line_limit_(line_limit) {}

  // Feeds the next bytes of the stream and calls on_event(SseEvent&&) for each event completed.
  template <class F>
  void feed(std::string_view chunk, F&& on_event) {
    std::size_t i = 0;
    while (i < chunk.size()) {
      if (auto line = next_line(chunk, i)) {
        if (take_line(*line)) {
          on_event(std::move(event_));
          clear_event();
        }
      }
    }
  }

  // Convenience form that collects the completed events.
  std::vector<SseEvent> feed(std::string_view chunk);

  // The bytes held between calls: an unfinished line, the fields of an unfinished event, the
  // last id.
  std::size_t held_bytes() const {
    return partial_.size() + line_buf_swap_.size() + event_.event.size() + event_.data.size() +
           last_id_.size();
  }

 private:
  // Extracts the next complete line starting at chunk[i]; nullopt when the chunk ended first.
  std::optional<std::string_view> next_line(std::string_view chunk, std::size_t& i);
  // Interprets one line; true when it was the blank line that ends an event, which is then in
  // event_ to be dispatched.
  bool take_line(std::string_view line);
  // Makes event_ empty for the next event; its buffers are kept when the callee left them.
  void clear_event();

  std::size_t line_limit_;
  std::string partial_;         // an unfinished line carried over from the previous chunk
  std::string line_buf_swap_;   // holds a line assembled from several chunks while it is read
  bool after_cr_ = false;       // the last byte seen was a CR: an LF right after it is skipped
  bool bom_checked_ = false;    // a leading UTF-8 byte-order mark is skipped once
  bool overlong_ = false;       // the current line passed the limit: drop it and its event
  bool poisoned_ = false;       // the current event lost a line: drop it at its end
  bool has_data_ = false;
  SseEvent event_;  // the event being read (its `id` is set when it is dispatched)
  std::string last_id_;
};

}  // namespace quillbeck::http
