/*
 * Renders the daemon's status as one JSON object and hands the text to auth_init::write_with_mode
 * with mode 0600, returning its result unchanged.
 */
#include "daemon/status_file.hpp"

#include <nlohmann/json.hpp>

#include "daemon/auth_init.hpp"

namespace quillbeck::daemon {

std::string status_json(const DaemonStatus& s) {
  // nlohmann's default object keeps its keys sorted, which is the file's order.
  nlohmann::json j;
  j["auth_path"] = s.auth_path.string();
  j["bearer"] = s.bearer;
  j["panel_port"] = s.panel_port;
  j["pid"] = s.pid;
  j["proxy_port"] = s.proxy_port;
  j["status"] = "online";
  j["uds_path"] = s.uds_path.string();
  // Indent -1 keeps everything on one line; the default strict handler would throw on invalid
  // UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<void, std::string> write_status_file(const std::filesystem::path& path,
                                                  const DaemonStatus& status) {
  return auth_init::write_with_mode(path, status_json(status), 0600);
}

}  // namespace quillbeck::daemon
