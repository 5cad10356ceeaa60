/*
 * Turns an incident into the ntfy message that pages people about it, and holds the text helpers
 * for that. renderNotification picks the wording by kind, takes priority and tag from the
 * severity, and cuts title and message to their byte limits as its last step. The message is then
 * encoded as JSON, with unset optional fields left out. The cutting helpers work on whole UTF-8
 * characters, so a cut does not split one.
 */
#include "paging/render.h"

#include <fmt/format.h>

#include <chrono>

#include "core/strings.h"

namespace mirvak::paging {

namespace {

// Unicode White_Space.
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string lowerASCII(std::string_view s) {
  // Only ASCII letters can lower-case into the vocabulary's words.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct SeverityStyle {
  int64_t priority;
  std::string_view tag;
};

SeverityStyle styleOf(std::string_view severity) {
  const std::string s = lowerASCII(severity);
  if (s == "critical") return {5, "rotating_light"};
  if (s == "error") return {4, "red_circle"};
  if (s == "warning") return {3, "warning"};
  if (s == "info") return {2, "information_source"};
  // An empty or unknown severity gets the same priority as a warning but its own tag, so the two
  // can be told apart.
  return {3, "bell"};
}

std::string elapsedSince(int64_t from, int64_t now) { return humanDuration(std::chrono::seconds(now - from)); }

}  // namespace

json::object ntfyAction::toJSON() const {
  json::object o;
  o["action"] = Action;
  o["label"] = Label;
  o["url"] = URL;
  if (!Method.empty()) o["method"] = Method;
  if (Clear) o["clear"] = true;
  return o;
}

json::object ntfyMessage::toJSON() const {
  json::object o;
  o["topic"] = Topic;
  if (!Title.empty()) o["title"] = Title;
  o["message"] = Message;
  // 0 means no priority was set, and the field is then omitted.
  if (Priority != 0) o["priority"] = Priority;
  if (!Tags.empty()) {
    json::array t;
    for (const auto& tag : Tags) t.emplace_back(tag);
    o["tags"] = std::move(t);
  }
  if (!Click.empty()) o["click"] = Click;
  if (!Actions.empty()) {
    json::array a;
    for (const auto& act : Actions) a.emplace_back(act.toJSON());
    o["actions"] = std::move(a);
  }
  if (!SequenceID.empty()) o["sequence_id"] = SequenceID;
  return o;
}

std::string pageSequenceID(int64_t incidentID, std::optional<int64_t> userID) {
  // The id depends on the incident and user alone, not on the kind of page, so repeated pages to
  // one person share it. Incident 12 gives "mirvak-12", and with user 7 "mirvak-12-7".
  if (!userID) return fmt::format("mirvak-{}", incidentID);
  return fmt::format("mirvak-{}-{}", incidentID, *userID);
}

std::string ntfyMessage::encode() const { return jsonEncode(toJSON()); }

std::string_view withoutTrailingSlash(std::string_view url) {
  // Removes a single slash: "a//" becomes "a/".
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

ntfyMessage renderNotification(std::string_view topic, std::string_view kind, int64_t firing,
                               const incidents::Incident& incident, const NotifyConfig& nc, int64_t now) {
  ntfyMessage m;
  m.Topic = topic;
  if (!nc.PublicURL.empty()) m.Click = fmt::format("{}/incidents/{}", nc.publicBase(), incident.ID);
  const std::string title = pageTitle(incident);

  // A resolved page ignores firing and severity: it has a fixed low priority and tag, and returns
  // before the firing text is built.
  if (kind == kKindResolved) {
    m.Title = "Resolved: " + title;
    m.Message = "All alerts stopped firing after " + elapsedSince(incident.TriggeredAt, now);
    m.Priority = 2;
    m.Tags = {"white_check_mark"};
    fitToLimits(m);
    return m;
  }

  // Any kind other than resolved and reminder is worded as a first page.
  m.Title = kind == kKindReminder ? "Still unacknowledged: " + title : title;
  const std::string severity = incident.Severity.value_or("");
  std::vector<std::string> parts;
  parts.push_back(fmt::format("{} alert{} firing", firing, firing == 1 ? "" : "s"));
  if (!severity.empty()) parts.push_back("severity " + severity);
  if (incident.AssignedToUser && !incident.AssignedToUser->empty())
    parts.push_back("on call: " + *incident.AssignedToUser);
  if (kind == kKindReminder) parts.push_back("open " + elapsedSince(incident.TriggeredAt, now));
  // Parts with nothing to say were not added, so no separator is left dangling. A reminder may
  // read "2 alerts firing · severity error · open 1h5m".
  m.Message = fmt::format("{}", fmt::join(parts, " \u00b7 "));
  m.Priority = ntfyPriority(severity);
  m.Tags = {severityTag(severity)};
  // Cutting comes last so that the prefix and the cluster count towards the limits.
  fitToLimits(m);
  return m;
}

std::string cutToBytes(std::string_view text, size_t limit) {
  static constexpr std::string_view kMark = "\u2026";
  if (text.size() <= limit) return std::string(text);
  // The mark takes 3 bytes in UTF-8 and must fit inside the limit. A 12-byte ASCII text with limit
  // 10 keeps 7 bytes plus the mark; with limit 2 there is no room, so the text is cut without one.
  if (limit < kMark.size()) return std::string(utf8Prefix(text, limit));
  std::string out(utf8Prefix(text, limit - kMark.size()));
  out += kMark;
  return out;
}

void fitToLimits(ntfyMessage& m) {
  m.Title = cutToBytes(m.Title, kTitleLimit);
  m.Message = cutToBytes(m.Message, kMessageLimit);
}

std::string pageTitle(const incidents::Incident& incident) {
  std::string cluster;
  if (incident.GroupLabels) {
    auto it = incident.GroupLabels->find("cluster");
    if (it != incident.GroupLabels->end()) cluster = it->second;
  }
  if (cluster.empty()) return incident.Title;
  // The cluster goes in front, where a cut at the end of a long title spares it, and is dropped
  // from the label list so it is not shown twice.
  return "[" + cluster + "] " + titleWithoutLabel(incident.Title, "cluster", cluster);
}

std::string titleWithoutLabel(std::string_view title, std::string_view name, std::string_view value) {
  // The form "lead (item, item)": the lead is the shortest prefix followed by
  // " (", the list runs to the ")" that ends the title.
  if (title.empty() || title.back() != ')') return std::string(title);
  const size_t open = title.find(" (");
  if (open == std::string_view::npos) return std::string(title);
  const std::string_view lead = title.substr(0, open);
  // The title ends in ")" and that character lies after the " (", so the length cannot go below
  // zero. In "DiskFull (cluster=eu, host=a)" open is 8 and the list is the 18 characters from
  // index 10.
  const std::string_view list = title.substr(open + 2, title.size() - 1 - (open + 2));

  const std::string drop = std::string(name) + "=" + std::string(value);
  std::vector<std::string_view> kept;
  size_t from = 0;
  while (true) {
    const size_t comma = list.find(", ", from);
    const std::string_view item =
        list.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    // Items are compared whole, so dropping cluster=eu leaves cluster=eu-west alone. The example
    // above becomes "DiskFull (host=a)".
    if (item != drop) kept.push_back(item);
    if (comma == std::string_view::npos) break;
    from = comma + 2;
  }
  // The dropped label was the sole item, so the brackets go as well.
  if (kept.empty()) return std::string(lead);
  return fmt::format("{} ({})", lead, fmt::join(kept, ", "));
}

int64_t ntfyPriority(std::string_view severity) { return styleOf(severity).priority; }

std::string severityTag(std::string_view severity) { return std::string(styleOf(severity).tag); }

std::string humanDuration(Duration d) {
  using namespace std::chrono;
  // Also catches negative durations, as when now lies before the start time.
  if (d < minutes(1)) return "less than a minute";
  const int64_t m = duration_cast<minutes>(d).count();
  if (m < 60) return fmt::format("{}m", m);
  const int64_t h = m / 60;
  // Whole hours omit the minutes: 120 minutes give "2h", 90 give "1h30m". Left-over seconds were
  // already cut off.
  if (h * 60 == m) return fmt::format("{}h", h);
  return fmt::format("{}h{}m", h, m - 60 * h);
}

std::string shorten(std::string_view text, size_t limit) {
  // Collapse: runs of white space become one space, none at either end.
  std::string collapsed;
  collapsed.reserve(text.size());
  size_t count = 0;  // characters in collapsed
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeRune(text, i);
    if (cp >= 0 && isSpace(cp)) {
      // Space is noted here and written just before the next visible character. Leading space is
      // dropped because collapsed is still empty, and trailing space because nothing follows it.
      pendingSpace = !collapsed.empty();
    } else {
      if (pendingSpace) {
        collapsed.push_back(' ');
        ++count;
        pendingSpace = false;
      }
      collapsed.append(text.substr(i, len));
      ++count;
    }
    i += len;
  }
  if (count <= limit) return collapsed;

  std::string out;
  size_t taken = 0;
  // One place is kept for the ellipsis: with limit 5, "abcdefgh" gives four letters and the mark.
  // The limit counts characters, not bytes as in cutToBytes.
  for (size_t i = 0; i < collapsed.size() && taken + 1 < limit; ++taken) {
    auto [cp, len] = decodeRune(collapsed, i);
    if (cp < 0) {
      out += "\uFFFD";  // a byte outside any valid sequence
    } else {
      out.append(collapsed, i, len);
    }
    i += len;
  }
  return out + "\u2026";
}

}  // namespace mirvak::paging
