#include "http/sse.hpp"

#include <algorithm>
#include <cstring>

namespace quillbeck::http {

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  feed(chunk, [&](SseEvent&& ev) { out.push_back(std::move(ev)); });
  return out;
}

std::optional<std::string_view> SseParser::next_line(std::string_view chunk, std::size_t& i) {
  if (after_cr_) {
    after_cr_ = false;
    if (chunk[i] == '\n') {
      ++i;
      if (i == chunk.size()) return std::nullopt;
    }
  }
  if (!bom_checked_) {
    // A leading byte-order mark is skipped; it may itself be cut across chunks.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (i < chunk.size() && partial_.size() < 3 && chunk[i] == kBom[partial_.size()]) {
      partial_.push_back(chunk[i++]);
    }
    if (partial_.size() == 3) {
      partial_.clear();
      bom_checked_ = true;
    } else if (i < chunk.size()) {
      bom_checked_ = true;  // what was kept is ordinary line content
    }
    if (i == chunk.size()) return std::nullopt;
  }
  std::string_view rest = chunk.substr(i);
  // The line ends at the first CR or LF: the LF is looked for first, then a CR before it, each
  // with one vectorised pass.
  std::size_t end = std::string_view::npos;
  const auto* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
  const std::size_t before_lf = lf ? static_cast<std::size_t>(lf - rest.data()) : rest.size();
  if (const auto* cr = static_cast<const char*>(std::memchr(rest.data(), '\r', before_lf))) {
    end = static_cast<std::size_t>(cr - rest.data());
  } else if (lf) {
    end = before_lf;
  }
  if (end == std::string_view::npos) {
    if (!overlong_) {
      if (partial_.size() + rest.size() > line_limit_) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_.append(rest);
      }
    }
    i = chunk.size();
    return std::nullopt;
  }
  after_cr_ = rest[end] == '\r';
  i += end + 1;
  if (overlong_) {
    overlong_ = false;
    poisoned_ = true;
    partial_.clear();
    // The rest of an overlong line is discarded; an empty view keeps the event poisoned and is
    // not mistaken for the blank line that ends an event.
    return std::string_view("\x01", 1);
  }
  if (!partial_.empty()) {
    if (partial_.size() + end > line_limit_) {
      partial_.clear();
      poisoned_ = true;
      return std::string_view("\x01", 1);
    }
    partial_.append(rest.substr(0, end));
    line_buf_swap_.swap(partial_);
    partial_.clear();
    return std::string_view(line_buf_swap_);
  }
  if (end > line_limit_) {
    // A line too long is dropped whether it came in pieces or within one chunk.
    poisoned_ = true;
    return std::string_view("\x01", 1);
  }
  return rest.substr(0, end);
}

void SseParser::clear_event() {
  event_.event.clear();
  event_.data.clear();
  event_.id.clear();
  event_.retry.reset();
  has_data_ = false;
  poisoned_ = false;
}

bool SseParser::take_line(std::string_view line) {
  if (line.empty()) {
    if (has_data_ && !poisoned_) {
      event_.id = last_id_;
      return true;
    }
    clear_event();
    return false;
  }
  if (line.size() == 1 && line[0] == '\x01') return false;  // dropped overlong line
  if (line.front() == ':') return false;                    // comment
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The joined data of one event is held to the line limit too, separators included, so
    // that many short (even empty) data lines cannot grow it either.
    const std::size_t joined = event_.data.size() + (has_data_ ? 1 : 0) + value.size();
    if (poisoned_ || joined > line_limit_) {
      poisoned_ = true;
      event_.data.clear();
    } else {
      if (has_data_) event_.data.push_back('\n');
      event_.data.append(value);
    }
    has_data_ = true;
  } else if (field == "event") {
    event_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (!value.empty() && value.size() <= 19 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      event_.retry = std::stoull(std::string(value));
    }
  }
  return false;
}

}  // namespace quillbeck::http
