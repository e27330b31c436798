#include "mcp/guard.hpp"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string>

namespace quillbeck::mcp {

using http::Task;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec || !addr.is_loopback()) return false;
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      rest = authority.substr(colon);
    }
    if (!iequals(host, "localhost")) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address_v4(std::string(host), ec);
      if (ec || !addr.is_loopback()) return false;
    }
  }
  return rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1)));
}

bool is_loopback_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  return is_loopback_authority(origin.substr(sep + 3));
}

http::Middleware origin_guard(bool check_host) {
  return [check_host](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    const auto& headers = req.headers();
    if (auto origin = headers.find(http::bhttp::field::origin); origin != headers.end()) {
      if (!is_loopback_origin(origin->value())) {
        co_return http::Response::text(http::bhttp::status::forbidden, "forbidden origin");
      }
    }
    if (check_host && !is_loopback_authority(req.header(http::bhttp::field::host))) {
      co_return http::Response::text(http::bhttp::status::forbidden, "forbidden host");
    }
    co_return co_await next(req);
  };
}

}  // namespace quillbeck::mcp
