/*
 * Renders the chain of a StartupError, outermost text first, either as a multi-line report or
 * joined on one line.
 */
#include "core/error_chain.hpp"

#include <cstdio>

namespace quillbeck::core {
namespace {

// Appends text, indenting every line after the first by indent blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  // A text ending in a newline still gets a final line of blanks: start then equals the size,
  // which substr accepts and answers with an empty piece.
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string StartupError::report() const {
  std::string out = "Error: ";
  out += chain_.front();
  out += '\n';
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
      out += "    ";
      append_indented(out, chain_[1], 4);
      out += '\n';
    } else {
      for (std::size_t i = 1; i < chain_.size(); ++i) {
        char index[32];
        // Five columns plus ": " make the 7 blanks used for continuation lines. The index is i - 1
        // because chain_[0] is the message.
        std::snprintf(index, sizeof index, "%5zu: ", i - 1);
        out += index;
        append_indented(out, chain_[i], 7);
        out += '\n';
      }
    }
  }
  return out;
}

std::string StartupError::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace quillbeck::core
