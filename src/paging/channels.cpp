#include "paging/channels.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "core/log.h"
#include "core/signing.h"
#include "core/smtp_client.h"
#include "core/time.h"
#include "incidents/similar.h"
#include "outbox/pages.h"
#include "paging/ack.h"
#include "paging/render.h"
#include "paging/shift_notices.h"

namespace mirvak::paging {

namespace {

// The newest resolution note of the most similar resolved incident,
// shortened for a phone screen; empty when there is none.
std::string lastTimeHint(db::querier& q, int64_t incidentID) {
  const auto similar = incidents::similarIncidents(q, incidentID, 1);
  if (similar.empty() || similar.front().resolutionNotes.empty()) return {};
  const auto& newest = similar.front().resolutionNotes.back();
  return shorten(newest.Detail.value_or(""), 160);
}

struct Loaded {
  incidents::Incident incident;
  int64_t firing = 0;
};

Loaded load(db::querier& q, int64_t incidentID) {
  std::optional<incidents::Incident> incident;
  try {
    incident = incidents::fetchIncident(q, incidentID);
  } catch (...) {
    db::rethrowWrapped("load incident");
  }
  // The row's foreign key holds its incident: none is a fault of ours (or,
  // once in a while, the row went with its team since the pass read it).
  if (!incident) throw BrokenInvariant("load incident: no row");
  std::optional<db::Row> counted;
  try {
    // Replanned: a storm's incident holds a hundred thousand alerts, and a
    // plan cached while the tables were small would scan them all per page.
    counted = q.queryRow(db::Replanned{"SELECT count(*) FROM incident_alerts l JOIN alerts a ON a.id = l.alert_id "
                                       "WHERE l.incident_id = $1 AND a.status = 'firing'"},
                         incidentID);
  } catch (...) {
    db::rethrowWrapped("count firing");
  }
  const auto firing = db::single<int64_t>(db::expectRow(std::move(counted), "count firing"));
  return {std::move(*incident), firing};
}

// A fresh acknowledge token for a page to a person, when links can be made.
std::optional<std::string> ackToken(db::querier& q, const NotifyConfig& nc, const outboxRow& row) {
  if (row.kind == kKindResolved || !row.userID || nc.PublicURL.empty()) return std::nullopt;
  try {
    return issueAckToken(q, row.incidentID, *row.userID);
  } catch (...) {
    db::rethrowWrapped("issue ack token");
  }
}

std::string incidentLink(const NotifyConfig& nc, int64_t id) {
  if (nc.PublicURL.empty()) return {};
  return fmt::format("{}/incidents/{}", nc.publicBase(), id);
}

Outgoing ntfyOutgoing(const NotifyConfig& nc, const ntfyMessage& msg) {
  Outgoing out{.channel = "ntfy", .url = std::string(withoutTrailingSlash(nc.BaseURL))};
  out.headers = {{"Content-Type", "application/json"}};
  if (!nc.Token.empty()) out.headers.emplace_back("Authorization", "Bearer " + nc.Token);
  out.body = msg.encode();
  return out;
}

Outgoing prepareNtfy(db::querier& q, const NotifyConfig& nc, const outboxRow& row, const Loaded& l) {
  ntfyMessage msg = renderNotification(row.topic, row.kind, l.firing, l.incident, nc, nowUnix());
  if (row.kind == kKindTriggered) {
    // The hint is a courtesy: the page goes out without it when the look-up fails.
    try {
      const std::string hint = lastTimeHint(q, row.incidentID);
      if (!hint.empty()) {
        msg.Message += "\nLast time: " + hint;
        fitToLimits(msg);  // the hint may take a long message past the limit
      }
    } catch (const std::exception& e) {
      logf("notifier: similar incidents of {}: {}", row.incidentID, e.what());
    }
  }
  if (auto token = ackToken(q, nc, row))
    msg.Actions.push_back({"http", "Acknowledge", nc.publicBase() + "/api/notify/ack/" + *token, "POST", true});
  return ntfyOutgoing(nc, msg);
}

// A shift notice: a quiet heads-up with the text it was queued with. Only
// ntfy rows are ever queued without an incident.
Outgoing prepareShiftNotice(const NotifyConfig& nc, const outboxRow& row) {
  if (row.channel != outbox::kChannelNtfy) throw BrokenInvariant("message of no incident on " + row.channel);
  ntfyMessage msg;
  msg.Topic = row.topic;
  msg.Title = row.title;
  msg.Message = row.message;
  msg.Priority = kShiftNoticePriority;
  msg.Tags = {"calendar"};
  fitToLimits(msg);
  return ntfyOutgoing(nc, msg);
}

std::string secretOf(db::querier& q, std::string_view sql, int64_t id, std::string_view what) {
  auto row = q.queryRow(sql, id);
  // Removed since the page was queued: the page has nowhere to go.
  if (!row) throw Failure(fmt::format("{} was removed", what));
  db::Cols c(*row);
  auto secret = c.opt_text();
  c.done();
  return secret.value_or("");
}

Outgoing prepareWebhook(db::querier& q, const NotifyConfig& nc, const outboxRow& row, const Loaded& l) {
  if (!row.contactMethodID) throw Failure("contact method was removed");
  const std::string secret =
      secretOf(q, "SELECT secret FROM contact_methods WHERE id = $1", *row.contactMethodID, "contact method");
  const int64_t now = nowUnix();
  Outgoing out{.channel = "webhook", .url = row.topic};
  out.body = webhookEvent(l.incident, row.kind, l.firing, nc, now);
  out.headers = signedHeaders(secret, fmt::format("msg_{}", row.id), now, out.body);
  return out;
}

std::string chatText(const incidents::Incident& inc, std::string_view kind, const NotifyConfig& nc) {
  std::string verb = kind == "triggered"      ? "opened"
                     : kind == "escalated"    ? "escalated"
                     : kind == "acknowledged" ? "acknowledged"
                     : kind == "resolved"     ? "resolved"
                                              : std::string(kind);
  std::string text =
      fmt::format("Incident #{} {} ({}): {}", inc.ID, verb, inc.Severity.value_or("none"), pageTitle(inc));
  if (auto link = incidentLink(nc, inc.ID); !link.empty()) text += " " + link;
  return text;
}

Outgoing prepareChat(db::querier& q, const NotifyConfig& nc, const outboxRow& row, const Loaded& l) {
  if (!row.chatHookID) throw Failure("chat hook was removed");
  auto hook = q.queryRow("SELECT kind, url, secret FROM chat_hooks WHERE id = $1", *row.chatHookID);
  if (!hook) throw Failure("chat hook was removed");
  db::Cols c(*hook);
  const std::string kind = c.text();
  Outgoing out{.channel = "chat", .url = c.text()};
  const std::string secret = c.opt_text().value_or("");
  c.done();
  if (kind == "slack") {
    out.headers = {{"Content-Type", "application/json"}};
    out.body = json::serialize(json::object{{"text", chatText(l.incident, row.kind, nc)}});
  } else {
    const int64_t now = nowUnix();
    out.body = webhookEvent(l.incident, row.kind, l.firing, nc, now);
    out.headers = signedHeaders(secret, fmt::format("msg_{}", row.id), now, out.body);
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Header values hold no line breaks: a title must not add headers.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char ch : s) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
  return out;
}

std::string rfc5322Date(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string mailDomain(const NotifyConfig& nc) {
  std::string_view u = nc.PublicURL;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  u = u.substr(0, u.find_first_of("/:?#"));
  return u.empty() ? "mirvak.invalid" : std::string(u);
}

Outgoing prepareEmail(db::querier& q, const NotifyConfig& nc, const outboxRow& row, const Loaded& l) {
  const incidents::Incident& inc = l.incident;
  const std::string severity = inc.Severity.value_or("none");
  const std::string title = oneLine(pageTitle(inc));
  std::string upper(row.kind);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // "[mirvak #42] TRIGGERED critical: ...": a filter matches the tag or the id.
  const std::string subject = fmt::format("[mirvak #{}] {} {}: {}", inc.ID, upper, severity, title);
  const std::string link = incidentLink(nc, inc.ID);

  std::string text = fmt::format("{}\r\nSeverity: {}\r\nFiring alerts: {}\r\n", title, severity, l.firing);
  std::string html = fmt::format("<p><strong>{}</strong></p><p>Severity: {}<br>Firing alerts: {}</p>",
                                 htmlEscape(title), htmlEscape(severity), l.firing);
  // The mail links to the incident, where the person acknowledges signed
  // in: a link that acknowledged by itself would be followed by the mail
  // scanners that open every link.
  if (!link.empty()) {
    text += "Incident (acknowledge it there): " + link + "\r\n";
    html += fmt::format("<p><a href=\"{0}\">Open the incident to acknowledge it</a></p>", htmlEscape(link));
  }
  const std::string domain = mailDomain(nc);
  // Every mail of one incident threads under the first (the opening page's id).
  const std::string root = fmt::format("<incident-{}@{}>", inc.ID, domain);
  const std::string own =
      row.kind == kKindTriggered ? root : fmt::format("<incident-{}.{}@{}>", inc.ID, row.id, domain);
  const std::string boundary = fmt::format("mirvak-{}", row.id);
  std::string m;
  m += "From: " + nc.Smtp.From + "\r\n";
  m += "To: " + oneLine(row.topic) + "\r\n";
  m += "Subject: " + subject + "\r\n";
  m += "Date: " + rfc5322Date(nowUnix()) + "\r\n";
  m += "Message-ID: " + own + "\r\n";
  if (own != root) m += "In-Reply-To: " + root + "\r\nReferences: " + root + "\r\n";
  m += fmt::format("X-Mirvak-Incident: {}\r\nMIME-Version: 1.0\r\n", inc.ID);
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  m += text + "\r\n";
  m += "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  m += "<html><body>" + html + "</body></html>\r\n";
  m += "--" + boundary + "--\r\n";
  return {.channel = "email", .mailTo = row.topic, .mail = std::move(m)};
}

std::string eventType(std::string_view kind) { return "incident." + std::string(kind); }

}  // namespace

std::string webhookEvent(const incidents::Incident& incident, std::string_view kind, int64_t firing,
                         const NotifyConfig& nc, int64_t now) {
  json::object data{{"incident", incident.toJSON()}, {"firing_alerts", firing}};
  if (auto link = incidentLink(nc, incident.ID); !link.empty()) data["url"] = link;
  return json::serialize(json::object{{"type", eventType(kind)}, {"timestamp", rfc3339(now)}, {"data", data}});
}

std::vector<std::pair<std::string, std::string>> signedHeaders(std::string_view secret, std::string_view id,
                                                               int64_t timestamp, std::string_view body) {
  return {{"Content-Type", "application/json"},
          {"webhook-id", std::string(id)},
          {"webhook-timestamp", std::to_string(timestamp)},
          {"webhook-signature", webhookSignature(secret, id, timestamp, body)}};
}

Outgoing prepareDelivery(db::querier& q, const NotifyConfig& nc, const outboxRow& row) {
  if (row.incidentID == 0) return prepareShiftNotice(nc, row);
  const Loaded l = load(q, row.incidentID);
  if (row.channel == outbox::kChannelWebhook) return prepareWebhook(q, nc, row, l);
  if (row.channel == outbox::kChannelChat) return prepareChat(q, nc, row, l);
  if (row.channel == outbox::kChannelEmail) return prepareEmail(q, nc, row, l);
  return prepareNtfy(q, nc, row, l);
}

void sendDelivery(const Outgoing& out, ntfyTransport& transport, const NotifyConfig& nc, std::stop_token st) {
  if (out.channel == outbox::kChannelEmail) {
    try {
      sendMail(nc.Smtp, out.mailTo, out.mail, kMailTimeout, st);
    } catch (const MailFailure& e) {
      if (e.timedOut) throw PublishTimeout(e.what());
      throw;
    }
    return;
  }
  const HttpAnswer a = transport.post(out.url, out.headers, out.body, st);
  if (a.status >= 200 && a.status <= 299) return;
  throw Failure(fmt::format("{} returned {}", out.channel == "ntfy" ? "ntfy" : out.channel, a.statusText));
}

}  // namespace mirvak::paging
