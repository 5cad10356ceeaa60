#pragma once
// Outgoing mail over SMTP with libcurl: smtp:// upgrades to TLS when the
// server offers STARTTLS (and must, to log in), smtps:// starts in TLS; a
// login only when a user is configured. Nothing here logs, and failure texts never hold the
// password, the addresses or the message.
#include <chrono>
#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/error.h"

namespace mirvak {

struct MailFailure : Failure {
  using Failure::Failure;
  bool timedOut = false;
};

// Sends one message, already formatted (headers, blank line, body; CRLF
// line ends), to one recipient.
void sendMail(const SmtpConfig& smtp, const std::string& to, const std::string& message,
              std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace mirvak
