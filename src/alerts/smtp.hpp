#pragma once
// One SMTP submission with libcurl: connect, require STARTTLS (the relay's certificate must be
// valid for the host), log in when asked, send one message, close. Blocking: call it from the
// blocking pool, never on an I/O thread. Each call uses its own connection; safe to call from
// several threads at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillbeck::alerts {

struct SmtpOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // TCP connect and greeting
  std::chrono::milliseconds timeout{30'000};          // the whole submission
  std::string ca_file;  // PEM trust anchors used instead of the system's (tests)
};

struct SmtpSubmission {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> user;  // login only when both are set
  std::optional<std::string> pass;
  std::string mail_from;             // addr-spec
  std::vector<std::string> rcpt_to;  // addr-specs
  std::string message;               // the whole message, CRLF line ends
};

struct SmtpFailure {
  enum class Stage { kSetup, kSend };
  Stage stage = Stage::kSend;
  std::string reason;  // never holds the password
  const std::string& to_string() const { return reason; }
};

// The relay URL for a host and port, or the reason the host cannot be used.
[[nodiscard]] core::Result<std::string, std::string> smtp_url(const std::string& host,
                                                              std::uint16_t port);

[[nodiscard]] core::Result<void, SmtpFailure> smtp_submit(const SmtpSubmission& submission,
                                                          const SmtpOptions& options);

}  // namespace quillbeck::alerts
