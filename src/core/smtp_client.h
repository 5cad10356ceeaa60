#pragma once
// Outgoing mail over SMTP with libcurl: smtp:// upgrades to TLS when the
// server offers STARTTLS (and must, to log in), smtps:// starts in TLS; a
// login only when a user is configured. Nothing here logs, and failure texts never hold the
// password, the addresses or the message.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"

namespace mirvak {

struct MailFailure : Failure {
  using Failure::Failure;
  bool timedOut = false;
};

// A header's text as mail readers decode it: unchanged when it is printable
// ASCII, else UTF-8 encoded words (base64, each whole characters and at most
// 75 octets, folded onto continuation lines). Line breaks never survive, so
// a value cannot add a header.
std::string mailHeaderText(std::string_view text);

// The Date header's form of an instant: "Fri, 01 Jan 2027 03:12:00 +0000".
std::string mailDate(int64_t unix);

// The domain of the Message-IDs this server makes: its public host name, or
// "mirvak.invalid" without one.
std::string mailDomain(const NotifyConfig& nc);

// Sends one message, already formatted (headers, blank line, body; CRLF
// line ends), to one recipient.
void sendMail(const SmtpConfig& smtp, const std::string& to, const std::string& message,
              std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace mirvak
