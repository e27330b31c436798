#pragma once
// Helpers of the data-route tests: requests as a given user (cookie, CSRF token, JSON body),
// signed-in users of each role with their teams, seeded spend events, and Python (tomllib, csv)
// as an independent reader of what the routes wrote. Compiled once in routes_test_support.cpp
// (qb_panel_testing).
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/time.hpp"
#include "http/test_util.hpp"
#include "panel/test_support.hpp"

namespace quillbeck::panel::testing {

class RoutesFixture : public PanelFixture {
 protected:
  // A request as the user of `cookie` (empty: no cookie); non-GET requests carry a CSRF token.
  Answer as(const std::string& cookie, verb method, const std::string& target,
            const std::string& body = "");
  static nlohmann::json js(const Answer& a);

  std::filesystem::path data(const char* name) const;
  static std::string read(const std::filesystem::path& p);
  static void write(const std::filesystem::path& p, const std::string& text);
  static unsigned mode(const std::filesystem::path& p);
  // The file as Python's tomllib reads it, as JSON (times as text); null when it does not read.
  static nlohmann::json tomllib(const std::filesystem::path& p);

  // Teams 1 ("red") and 2 ("blue"); admin, a member of red, a member of blue, a viewer of red,
  // a member of no team. Each has a session cookie.
  void make_users();

  Answer get_as(const std::string& cookie, const std::string& target);
  Answer post_as(const std::string& cookie, const std::string& target, const std::string& body);
  Answer delete_as(const std::string& cookie, const std::string& target);
  std::string csrf_for(const std::string& cookie);

  // One spend event `minutes_ago` minutes back; SQL fragments are given as SQL literals.
  void add_event(const std::string& id, const std::string& agent, std::int64_t minutes_ago,
                 const std::string& actual, const std::string& team = "NULL",
                 const std::string& outcome = "success", const std::string& decision = "allowed",
                 const std::string& model = "'gpt-4o'", const std::string& tags = "{}");

  static std::string run_python(const std::string& script, const std::string& arg);

  std::int64_t red_ = 0, blue_ = 0;
  std::string admin_, member_red_, member_blue_, viewer_red_, lonely_;
};

}  // namespace quillbeck::panel::testing
