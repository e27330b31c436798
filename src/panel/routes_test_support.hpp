#pragma once
// Helpers of the data-route tests: requests as a given user (cookie, CSRF token, JSON body),
// and Python's tomllib as an independent reader of the files the routes write.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "http/test_util.hpp"
#include "panel/test_support.hpp"

namespace quillbeck::panel::testing {

class RoutesFixture : public PanelFixture {
 protected:
  // A request as the user of `cookie` (empty: no cookie); non-GET requests carry a CSRF token.
  Answer as(const std::string& cookie, verb method, const std::string& target,
            const std::string& body = "") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("cookie", cookie);
    if (method != verb::get) {
      Headers ch;
      if (!cookie.empty()) ch.emplace_back("cookie", cookie);
      auto a = call(verb::get, "/api/auth/check", ch);
      h.emplace_back("x-csrf-token",
                     nlohmann::json::parse(a.body).at("csrf_token").get<std::string>());
      h.emplace_back("content-type", "application/json");
    }
    return call(method, target, h, body);
  }
  static nlohmann::json js(const Answer& a) { return nlohmann::json::parse(a.body); }

  std::filesystem::path data(const char* name) const { return dir_.path() / name; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The file as Python's tomllib reads it, as JSON (times as text); null when it does not read.
  static nlohmann::json tomllib(const std::filesystem::path& p) {
    auto r = http::testing::run_command(
        "python3 -c 'import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],"
        "\"rb\")), default=str))' '" +
        p.string() + "' 2>/dev/null");
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.out);
  }
};

}  // namespace quillbeck::panel::testing
