#include "paging/channels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <map>

#include "core/log.h"
#include "core/signing.h"
#include "core/smtp_client.h"
#include "core/strings.h"
#include "core/time.h"
#include "incidents/similar.h"
#include "outbox/pages.h"
#include "paging/ack.h"
#include "paging/render.h"
#include "paging/shift_notices.h"

namespace mirvak::paging {

namespace {

// Per incident, the newest resolution note of its most similar resolved
// incident, shortened for a phone screen; none when there is none. The hint
// is a courtesy: the pages go out without it when the look-up fails.
std::map<int64_t, std::string> lastTimeHints(db::querier& q, const std::vector<int64_t>& incidentIDs) {
  std::map<int64_t, std::string> out;
  if (incidentIDs.empty()) return out;
  try {
    for (const auto& [id, similar] : incidents::similarIncidentsOf(q, incidentIDs, 1)) {
      if (similar.empty() || similar.front().resolutionNotes.empty()) continue;
      out.emplace(id, shorten(similar.front().resolutionNotes.back().Detail.value_or(""), 160));
    }
  } catch (const std::exception& e) {
    logf("notifier: similar incidents of {}: {}", incidentIDs.front(), e.what());
  }
  return out;
}

struct Loaded {
  incidents::Incident incident;
  int64_t firing = 0;
};

// The incidents of a pass's rows and their firing alerts, in two statements.
std::map<int64_t, Loaded> loadAll(db::querier& q, const std::vector<int64_t>& incidentIDs) {
  std::map<int64_t, incidents::Incident> found;
  try {
    found = incidents::fetchIncidents(q, incidentIDs);
  } catch (...) {
    db::rethrowWrapped("load incident");
  }
  std::map<int64_t, Loaded> out;
  for (auto& [id, incident] : found) out.emplace(id, Loaded{std::move(incident), 0});
  if (out.empty()) return out;
  try {
    // Replanned: a storm's incident holds a hundred thousand alerts, and a
    // plan cached while the tables were small would scan them all per page.
    for (const db::Row& row : q.query(db::Replanned{"SELECT l.incident_id, count(*) FROM incident_alerts l "
                                                    "JOIN alerts a ON a.id = l.alert_id "
                                                    "WHERE l.incident_id = ANY($1::bigint[]) AND a.status = 'firing' "
                                                    "GROUP BY l.incident_id"},
                                      incidentIDs)) {
      db::Cols c(row);
      const int64_t id = c.i64();
      const int64_t firing = c.i64();
      c.done();
      if (auto it = out.find(id); it != out.end()) it->second.firing = firing;
    }
  } catch (...) {
    db::rethrowWrapped("count firing");
  }
  return out;
}

// Whether the page carries an acknowledge button: a page to a person, when
// links can be made.
bool wantsAckToken(const NotifyConfig& nc, const outboxRow& row) {
  return row.channel == outbox::kChannelNtfy && row.kind != kKindResolved && row.userID && !nc.PublicURL.empty();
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

// hint: what was learned last time (opening pages only); token: the
// acknowledge button's, when the page carries one.
Outgoing prepareNtfy(const NotifyConfig& nc, const outboxRow& row, const Loaded& l, const std::string& hint,
                     const std::optional<std::string>& token) {
  ntfyMessage msg = renderNotification(row.topic, row.kind, l.firing, l.incident, nc, nowUnix());
  if (!hint.empty()) {
    msg.Message += "\nLast time: " + hint;
    fitToLimits(msg);  // the hint may take a long message past the limit
  }
  if (token)
    msg.Actions.push_back({"http", "Acknowledge", nc.publicBase() + "/api/notify/ack/" + *token, "POST", true});
  // One id for every page of the incident to this person: a reminder or an
  // escalation replaces the page, the resolved notice replaces the last.
  msg.SequenceID = pageSequenceID(row.incidentID, row.userID);
  return ntfyOutgoing(nc, msg);
}

// Takes the person's page of the incident off their devices.
Outgoing prepareClear(const NotifyConfig& nc, const outboxRow& row) {
  if (row.channel != outbox::kChannelNtfy) throw BrokenInvariant("clear on " + row.channel);
  Outgoing out{.channel = "ntfy",
               .method = "PUT",
               .url = fmt::format("{}/{}/{}/clear", withoutTrailingSlash(nc.BaseURL), row.topic,
                                  pageSequenceID(row.incidentID, row.userID))};
  if (!nc.Token.empty()) out.headers.emplace_back("Authorization", "Bearer " + nc.Token);
  return out;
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
  return replaceChars(s, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}});
}

// Header values hold no line breaks: a title must not add headers.
std::string oneLine(std::string_view s) { return replaceChars(s, {{'\r', " "}, {'\n', " "}}); }

// What the firing alerts say, for the mail: each one's summary (or
// description, or name), the first kMailSummaries of them.
constexpr int64_t kMailSummaries = 10;

std::vector<std::string> alertSummaries(db::querier& q, int64_t incidentID) {
  std::vector<std::string> out;
  try {
    for (const db::Row& r :
         q.query(db::Replanned{"SELECT coalesce(a.annotations ->> 'summary', a.annotations ->> 'description', a.name) "
                               "FROM incident_alerts l JOIN alerts a ON a.id = l.alert_id "
                               "WHERE l.incident_id = $1 AND a.status = 'firing' ORDER BY a.id LIMIT $2"},
                 incidentID, kMailSummaries)) {
      db::Cols c(r);
      out.push_back(shorten(c.text(), 300));
      c.done();
    }
  } catch (...) {
    db::rethrowWrapped("read alert summaries");
  }
  return out;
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
  const bool open = row.kind != kKindResolved;

  std::string text = fmt::format("{}\r\nSeverity: {}\r\nFiring alerts: {}\r\n", title, severity, l.firing);
  std::string html = fmt::format("<p><strong>{}</strong></p><p>Severity: {}<br>Firing alerts: {}</p>",
                                 htmlEscape(title), htmlEscape(severity), l.firing);
  if (const auto summaries = open ? alertSummaries(q, row.incidentID) : std::vector<std::string>{};
      !summaries.empty()) {
    text += "\r\n";
    html += "<ul>";
    for (const auto& s : summaries) {
      text += "- " + oneLine(s) + "\r\n";
      html += "<li>" + htmlEscape(s) + "</li>";
    }
    html += "</ul>";
  }
  // The Acknowledge link opens a console page that asks first and
  // acknowledges signed in: mail scanners open every link of a mail, so no
  // link may act by being opened, and no token rides in the mail.
  if (!link.empty()) {
    text += "\r\nIncident: " + link + "\r\n";
    if (open) text += "Acknowledge: " + link + "/acknowledge\r\n";
    html += fmt::format("<p><a href=\"{0}\">Open the incident</a>", htmlEscape(link));
    if (open) html += fmt::format(" · <a href=\"{0}/acknowledge\">Acknowledge</a>", htmlEscape(link));
    html += "</p>";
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
  m += "Subject: " + mailHeaderText(subject) + "\r\n";
  m += "Date: " + mailDate(nowUnix()) + "\r\n";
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

std::vector<Prepared> prepareDeliveries(db::querier& q, const NotifyConfig& nc, const std::vector<outboxRow>& rows) {
  std::vector<Prepared> out(rows.size());
  std::vector<int64_t> incidentIDs;
  for (const outboxRow& row : rows)
    if (row.incidentID != 0) incidentIDs.push_back(row.incidentID);
  std::sort(incidentIDs.begin(), incidentIDs.end());
  incidentIDs.erase(std::unique(incidentIDs.begin(), incidentIDs.end()), incidentIDs.end());
  std::map<int64_t, Loaded> loaded;
  std::exception_ptr loadFailed;
  if (!incidentIDs.empty()) {
    try {
      loaded = loadAll(q, incidentIDs);
    } catch (...) {
      loadFailed = std::current_exception();
    }
  }

  // Every button's token in one statement (a fresh one per page).
  std::vector<std::pair<int64_t, int64_t>> buttons;
  std::map<size_t, size_t> buttonOf;  // row -> its token
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!wantsAckToken(nc, rows[i]) || !loaded.contains(rows[i].incidentID)) continue;
    buttonOf.emplace(i, buttons.size());
    buttons.emplace_back(rows[i].incidentID, *rows[i].userID);
  }
  std::vector<std::string> tokens;
  std::exception_ptr tokensFailed;
  if (!buttons.empty()) {
    try {
      try {
        tokens = issueAckTokens(q, buttons);
      } catch (...) {
        db::rethrowWrapped("issue ack token");
      }
    } catch (...) {
      tokensFailed = std::current_exception();
    }
  }

  // What was learned last time, for the opening pages.
  std::vector<int64_t> opened;
  for (const outboxRow& row : rows)
    if (row.channel == outbox::kChannelNtfy && row.kind == kKindTriggered && loaded.contains(row.incidentID))
      opened.push_back(row.incidentID);
  std::sort(opened.begin(), opened.end());
  opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
  const std::map<int64_t, std::string> hints = lastTimeHints(q, opened);

  for (size_t i = 0; i < rows.size(); ++i) {
    const outboxRow& row = rows[i];
    try {
      if (row.incidentID == 0) {
        out[i].out = prepareShiftNotice(nc, row);
        continue;
      }
      if (row.kind == kKindCleared) {
        out[i].out = prepareClear(nc, row);
        continue;
      }
      if (loadFailed) std::rethrow_exception(loadFailed);
      auto it = loaded.find(row.incidentID);
      // The row's foreign key holds its incident: none is a fault of ours (or,
      // once in a while, the row went with its team since the pass read it).
      if (it == loaded.end()) throw BrokenInvariant("load incident: no row");
      const Loaded& l = it->second;
      if (row.channel == outbox::kChannelWebhook) {
        out[i].out = prepareWebhook(q, nc, row, l);
      } else if (row.channel == outbox::kChannelChat) {
        out[i].out = prepareChat(q, nc, row, l);
      } else if (row.channel == outbox::kChannelEmail) {
        out[i].out = prepareEmail(q, nc, row, l);
      } else {
        std::optional<std::string> token;
        if (auto b = buttonOf.find(i); b != buttonOf.end()) {
          if (tokensFailed) std::rethrow_exception(tokensFailed);
          token = tokens[b->second];
        }
        const auto hint = hints.find(row.incidentID);
        out[i].out =
            prepareNtfy(nc, row, l, row.kind == kKindTriggered && hint != hints.end() ? hint->second : "", token);
      }
    } catch (...) {
      out[i].failed = std::current_exception();
    }
  }
  return out;
}

Outgoing prepareDelivery(db::querier& q, const NotifyConfig& nc, const outboxRow& row) {
  Prepared p = std::move(prepareDeliveries(q, nc, {row}).front());
  if (p.failed) std::rethrow_exception(p.failed);
  return std::move(*p.out);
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
  const HttpAnswer a = transport.send(out.method, out.url, out.headers, out.body, st);
  if (a.status >= 200 && a.status <= 299) return;
  throw Failure(fmt::format("{} returned {}", out.channel == "ntfy" ? "ntfy" : out.channel, a.statusText));
}

}  // namespace mirvak::paging
