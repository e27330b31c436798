#pragma once
// The daemon's command line: long options only, plus -h/--help and -V/--version.
#include <iosfwd>
#include <string>
#include <variant>

namespace quillbeck::daemon {

struct Cli {
  std::string config_dir;  // data directory before `~` expansion
  std::string log_level;   // log filter expression
};

// The process should exit at once with this status (help, version or a command-line error);
// whatever had to be printed has been written to `out` or `err`.
struct CliExit {
  int status;
};

// Parses argv. Value precedence for the data directory: option, then QUILLBECK_DIR, then
// "~/.quillbeck". Help and version print to `out` and give status 0; an unknown option, a missing
// value or a stray argument prints the parser's message and the usage to `err` and gives status 2.
[[nodiscard]] std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv,
                                                   std::ostream& out, std::ostream& err);

}  // namespace quillbeck::daemon
