#pragma once
// StartupError: the error that ends start-up. It is the innermost failure's text with context
// texts stacked over it as it travels up: the outermost text is the message, the ones below it
// are its causes, outermost first.
//
//   auto cfg = with_context(Config::load_from_path(p), "load config");
//   if (!cfg) return Err(std::move(cfg).error());
//   ...
//   std::cerr << err.report();   // then exit 1
//
// report() prints:
//   Error: <message>
//   <blank line>
//   Caused by:
//       <cause>                    (one cause: indented four blanks)
//       0: <cause>                 (two or more: the index right-aligned in five columns)
//       1: <cause>
// A text spanning several lines continues on following lines indented to its column.
//
// A plain value: copy and move freely.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::core {

class StartupError {
 public:
  explicit StartupError(std::string message) { chain_.push_back(std::move(message)); }

  // Puts a context text over this error: it becomes the message, the old message a cause.
  StartupError& context(std::string outer) {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  const std::string& message() const { return chain_.front(); }
  // Causes, outermost first (the message excluded).
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The message followed by the causes.
  const std::vector<std::string>& chain() const { return chain_; }

  // The text printed to standard error, ending in a newline.
  std::string report() const;
  // The whole chain on one line: "load config: toml: missing field `daemon`".
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;  // never empty
};

// The display text of an error value: its to_string() member, or the value itself when it is a
// text.
template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return e.to_string();
  }
}

// An error with context: a StartupError gets the text stacked over it; any other error becomes
// the innermost cause under the text.
template <class E>
StartupError add_context(E&& e, std::string outer) {
  if constexpr (std::is_same_v<std::decay_t<E>, StartupError>) {
    StartupError out = std::forward<E>(e);
    out.context(std::move(outer));
    return out;
  } else {
    StartupError out(error_text(e));
    out.context(std::move(outer));
    return out;
  }
}

template <class T, class E>
[[nodiscard]] Result<T, StartupError> with_context(Result<T, E>&& r, std::string outer) {
  if (!r) return Err(add_context(std::move(r).error(), std::move(outer)));
  if constexpr (std::is_void_v<T>) {
    return Ok{};
  } else {
    return Result<T, StartupError>(std::move(r).value());
  }
}

}  // namespace quillbeck::core
