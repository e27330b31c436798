/*
 * Joins the caller's own number with Beast's reason phrase; codes Beast does not know share one
 * placeholder, so 299 gives "299 <unknown status code>".
 */
#include "http/status_text.hpp"

#include <boost/beast/http/status.hpp>

namespace quillbeck::http {

std::string status_line_text(unsigned status) {
  namespace bhttp = boost::beast::http;
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  std::string out = std::to_string(status);
  out += ' ';
  if (reason == "<unknown-status>") {
    out += "<unknown status code>";
  } else {
    out.append(reason.data(), reason.size());
  }
  return out;
}

}  // namespace quillbeck::http
