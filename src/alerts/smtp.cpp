/*
 * Sends one mail per call through a fresh libcurl handle. smtp_submit has smtp_url check the host,
 * builds the recipient list, sets the options and then blocks in curl_easy_perform, which pulls
 * the message through read_upload. Errors returned before the transfer carry kSetup, a failed
 * transfer carries kSend. The only state shared between calls is the once flag of the global
 * setup.
 */
#include "alerts/smtp.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "alerts/transport.hpp"

namespace quillbeck::alerts {
namespace {

// curl_global_init is not thread-safe on every platform, so concurrent first submissions wait here
// until one of them has run it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. With a 20-byte
// message and room for 16, the calls return 16, 4 and 0.
std::size_t read_upload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t room = size * n;
  const std::size_t left = up->data->size() - up->offset;
  const std::size_t take = left < room ? left : room;
  std::memcpy(buf, up->data->data() + up->offset, take);
  up->offset += take;
  return take;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':';
}

}  // namespace

core::Result<std::string, std::string> smtp_url(const std::string& host, std::uint16_t port) {
  if (host.empty()) return core::Err(std::string("empty relay host"));
  for (char c : host) {
    if (!host_char(c)) return core::Err(std::string("invalid relay host"));
  }
  const bool v6 = host.find(':') != std::string::npos;
  return "smtp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

core::Result<void, SmtpFailure> smtp_submit(const SmtpSubmission& s, const SmtpOptions& options) {
  using Stage = SmtpFailure::Stage;
  auto url = smtp_url(s.host, s.port);
  if (!url) return core::Err(SmtpFailure{Stage::kSetup, std::move(url).error()});
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::Err(SmtpFailure{Stage::kSetup, "cannot create the SMTP client"});
  std::unique_ptr<curl_slist, ListDeleter> rcpts;
  for (const auto& r : s.rcpt_to) {
    curl_slist* next = curl_slist_append(rcpts.get(), r.c_str());
    if (!next) return core::Err(SmtpFailure{Stage::kSetup, "out of memory"});
    // Appending to a non-empty list returns the same head, so ownership is given up before reset;
    // otherwise reset would free the nodes that next points to. When the append fails, rcpts still
    // owns the old list and frees it.
    rcpts.release();
    rcpts.reset(next);
  }
  Upload upload{&s.message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // curl_easy_setopt is variadic and reads a long for numeric options, hence the casts here and on
  // the timeouts.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (s.user && s.pass) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.pass->c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + s.mail_from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  // libcurl keeps this pointer and the recipient list without copying them, so both must live
  // until curl_easy_perform returns. String options are copied, which is why a temporary is enough
  // for MAIL_FROM.
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return core::Ok{};
  // libcurl can leave the buffer empty; the general text for the code then stands in.
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  std::vector<std::string> secrets;
  if (s.pass) secrets.push_back(*s.pass);
  return core::Err(SmtpFailure{Stage::kSend, redact(std::move(reason), secrets)});
}

}  // namespace quillbeck::alerts
