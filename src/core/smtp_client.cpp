/*
 * Formats the pieces of a mail that need care (header text, date, Message-ID domain) and hands a
 * finished message to libcurl for delivery. The formatters are independent of each other and of
 * sendMail, which passes the message on without looking into it. During a transfer curl calls back
 * into one Upload on sendMail's stack, which supplies the bytes and carries the stop token.
 * sendMail blocks until the transfer ends, and failures leave it as MailFailure.
 */
#include "core/smtp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/signing.h"

namespace mirvak {

namespace {

struct Upload {
  // Not owned: the caller's message must outlive the transfer, which holds because sendMail
  // blocks.
  const std::string* text;
  size_t at = 0;
  std::stop_token stop;
};

// Copies at most what curl's buffer holds and moves the position on; once the text is used up it
// returns 0, which curl takes as the end of the upload.
size_t readMessage(char* buf, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upload*>(ud);
  const size_t left = u->text->size() - u->at;
  const size_t take = std::min(left, size * n);
  std::memcpy(buf, u->text->data() + u->at, take);
  u->at += take;
  return take;
}

// A nonzero return makes curl abort the transfer, so a stop request ends a send before its
// timeout.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Upload*>(ud)->stop.stop_requested() ? 1 : 0;
}

// Octets of UTF-8 text per encoded word: base64 of 45 is 60, plus the
// 12 of "=?UTF-8?B?" and "?=", within the 75 a word may have.
constexpr size_t kWordBytes = 45;

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// A single byte outside printable ASCII causes the whole text to be encoded, its ASCII parts
// included. Empty text counts as plain.
std::string mailHeaderText(std::string_view text) {
  std::string flat(text);
  for (char& ch : flat)
    if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
  const bool plain = std::all_of(flat.begin(), flat.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F;
  });
  if (plain) return flat;
  std::string out;
  for (size_t at = 0; at < flat.size();) {
    size_t end = at;
    while (end < flat.size()) {
      // Clamped so that a sequence cut off at the end of the text does not run past it.
      const size_t n = std::min(sequenceLength(static_cast<unsigned char>(flat[end])), flat.size() - end);
      // Breaks before the character that would overflow: after 44 ASCII bytes a two-byte character
      // starts the next word. The end > at test lets each word take at least one sequence, so the
      // outer loop always advances.
      if (end > at && end - at + n > kWordBytes) break;
      end += n;
    }
    // Readers drop the whitespace between adjacent encoded words, so the fold adds no space to the
    // decoded text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(flat).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string mailDate(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The zone is fixed text, which is right only because gmtime_r gives UTC. Day and month names
  // follow the process's C locale.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string mailDomain(const NotifyConfig& nc) {
  std::string_view u = nc.PublicURL;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  // Cuts off port, path, query and fragment: "host:8443/x" leaves "host".
  u = u.substr(0, u.find_first_of("/:?#"));
  return u.empty() ? "mirvak.invalid" : std::string(u);
}

void sendMail(const SmtpConfig& smtp, const std::string& to, const std::string& message,
              std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw MailFailure("mail: no curl handle");
  Upload up{&message, 0, stop};
  curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptList(rcpt, curl_slist_free_all);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, smtp.URL.c_str());
  // A URL with any other scheme makes the transfer fail.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A login goes over TLS only: without it the password would cross the
  // network in clear, so a server that offers no STARTTLS is refused then.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(smtp.User.empty() ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  if (!smtp.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, smtp.CAFile.c_str());
  if (!smtp.User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, smtp.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, smtp.Password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, smtp.From.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  // curl reads 0 as no time limit, so a timeout that is already spent becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // Progress callbacks are off by default; without this line onProgress would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &up);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return;
  // Stays 0 when no server reply arrived, which selects the wording without a code.
  long reply = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  // curl's own wording names the step, never the credentials or addresses.
  MailFailure f(reply ? "mail server answered " + std::to_string(reply) + ": " + curl_easy_strerror(rc)
                      : std::string("mail: ") + curl_easy_strerror(rc));
  // A send ended by the stop token has a different curl code, so it is not marked as timed out.
  f.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  throw f;
}

}  // namespace mirvak
