/*
 * Binds the options to the fields of a Cli that already holds the defaults, and lets CLI11
 * overwrite them. Help, version and errors all leave the parser as a ParseError, which becomes a
 * CliExit.
 */
#include "daemon/cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace quillbeck::daemon {

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
  // The defaults must be in place before the options are added, since capture_default_str reads
  // them for the help text.
  Cli cli{"~/.quillbeck", "info"};
  CLI::App app{"Controls what AI agents spend on LLM providers.", "quillbeck-daemon"};
  app.set_version_flag("-V,--version", QB_VERSION, "Print version");
  app.add_option("--config-dir", cli.config_dir, "Data directory")
      ->type_name("CONFIG_DIR")
      ->envname("QUILLBECK_DIR")
      ->capture_default_str();
  app.add_option("--log-level", cli.log_level,
                 "Log filter, e.g. info or quillbeck_proxy=debug,info")
      ->type_name("LOG_LEVEL")
      ->capture_default_str();
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    return std::string("error: ") + e.what() + "\n\n" + a->help();
  });

  try {
    // CLI11 wants a mutable argv only to strip arguments; parse() leaves the array alone.
    app.parse(argc, const_cast<char**>(argv));
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    // CLI11 has a different nonzero code for each kind of error; all become 2.
    return CliExit{code == 0 ? 0 : 2};
  }
  return cli;
}

}  // namespace quillbeck::daemon
