/*
 * Turns JSON incidents into aligned, coloured terminal lines. Strings from JSON pass through
 * printable() first, are then measured and cut by code points, and get their colour last, since
 * displayWidth() would count the characters of a colour code as columns. incidentRow() builds its
 * cells in the order of incidentHeader(), and renderTable() lays both out to the width that
 * stdoutStyle() found. Times are parsed as RFC 3339, and unreadable ones give a fallback text
 * instead of an error.
 */
#include "cli/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/strings.h"
#include "core/time.h"

namespace mirvak::cli {

Style stdoutStyle() {
  Style s;
  if (!::isatty(STDOUT_FILENO)) return s;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR counts as unset, and a missing TERM does not turn colours off.
  s.color = !(noColor && *noColor) && !(term && std::strcmp(term, "dumb") == 0);
  winsize ws{};
  // 80 columns when the terminal reports no width; 0 is kept for output that is not a terminal.
  s.width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  return s;
}

std::string paint(const Style& s, std::string_view text, Tone tone) {
  if (!s.color || tone == Tone::none || text.empty()) return std::string(text);
  const char* code = tone == Tone::red      ? "31"
                     : tone == Tone::yellow ? "33"
                     : tone == Tone::green  ? "32"
                     : tone == Tone::dim    ? "2"
                                            : "1";
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Only the control character itself is replaced and the text after it stays: \x1b[31m comes out
  // as ?[31m.
  while (i < s.size()) {
    auto [cp, len] = decodeRune(s, i);
    // C0 and C1 controls, DEL and broken sequences.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) out += '?';
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

size_t displayWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

std::string fit(std::string_view s, size_t width) {
  if (displayWidth(s) <= width) return std::string(s);
  if (width == 0) return "";
  std::string out;
  size_t i = 0;
  // Stops one column short to leave room for the ellipsis: with width 5, "incident" becomes
  // "inci…", and with width 1 the ellipsis stands alone.
  for (size_t cols = 0; cols + 1 < width && i < s.size(); ++cols) {
    const size_t len = decodeRune(s, i).second;
    out.append(s.substr(i, len));
    i += len;
  }
  return out + "\xE2\x80\xA6";  // …
}

std::vector<std::string> renderTable(const Style& style, const std::vector<std::string>& header,
                                     const std::vector<Row>& rows) {
  const size_t cols = header.size();
  std::vector<size_t> widths(cols);
  for (size_t c = 0; c < cols; ++c) widths[c] = displayWidth(header[c]);
  for (const Row& r : rows)
    for (size_t c = 0; c < cols && c < r.size(); ++c) widths[c] = std::max(widths[c], displayWidth(r[c].text));
  // What the columns before the last take, with two blanks between columns.
  size_t lead = 0;
  for (size_t c = 0; c + 1 < cols; ++c) lead += widths[c] + 2;
  // Comparing before subtracting keeps the unsigned difference from wrapping. With width 80 and
  // lead 50 the last column gets 30; with width 40 it still gets 8, so the line may run past the
  // edge. Width 0 means no cut.
  const size_t lastWidth = style.width > lead + 8 ? style.width - lead : (style.width ? 8 : SIZE_MAX);

  auto line = [&](const Row& r) {
    std::string out;
    for (size_t c = 0; c < cols; ++c) {
      std::string cell = c < r.size() ? r[c].text : "";
      const Tone tone = c < r.size() ? r[c].tone : Tone::none;
      if (c + 1 == cols) {
        out += paint(style, fit(cell, lastWidth), tone);
      } else {
        // Cannot go below zero, as widths[c] is the maximum over the header and the rows. The
        // padding stays outside the colour codes.
        const size_t pad = widths[c] - displayWidth(cell);
        out += paint(style, cell, tone) + std::string(pad + 2, ' ');
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::vector<std::string> out;
  Row head;
  for (const auto& h : header) head.push_back({h, Tone::bold});
  out.push_back(line(head));
  for (const Row& r : rows) out.push_back(line(r));
  return out;
}

std::string age(std::string_view t, int64_t now) {
  auto at = parseRFC3339(t);
  if (!at) return "";
  // A time ahead of the local clock counts as 0s. The divisions below drop the remainder, so 5400
  // seconds read 1h.
  const int64_t d = std::max<int64_t>(0, now - *at);
  if (d < 60) return std::to_string(d) + "s";
  if (d < 3600) return std::to_string(d / 60) + "m";
  if (d < 86400) return std::to_string(d / 3600) + "h";
  return std::to_string(d / 86400) + "d";
}

std::string when(std::string_view t) {
  auto at = parseRFC3339(t);
  if (!at) return printable(t);
  std::string s = rfc3339(*at);  // 2026-03-01T10:00:00Z
  return s.substr(0, 10) + " " + s.substr(11, 5) + " UTC";
}

std::string text(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return printable(v->as_string());
  return "";
}

std::vector<std::string> incidentHeader() { return {"ID", "STATUS", "SEV", "TEAM", "AGE", "ASSIGNEE", "TITLE"}; }

Row incidentRow(const json::object& inc, int64_t now) {
  std::string id;
  if (auto* v = inc.if_contains("id"); v && v->is_int64()) id = std::to_string(v->as_int64());
  std::string status = text(inc, "status");
  Tone tone = status == "triggered" ? Tone::red : status == "acknowledged" ? Tone::yellow : Tone::green;
  // A snooze that still runs replaces the stored status, except on a resolved incident; once its
  // time has passed, the stored status shows again.
  if (inc.contains("snoozed_until") && status != "resolved") {
    auto until = parseRFC3339(text(inc, "snoozed_until"));
    if (until && *until > now) {
      status = "snoozed";
      tone = Tone::dim;
    }
  }
  const std::string sev = text(inc, "severity");
  const Tone sevTone = toLower(sev) == "critical" ? Tone::red : Tone::none;
  std::string assignee = text(inc, "assigned_to");
  return {{id, Tone::none},
          {status, tone},
          {sev.empty() ? "-" : sev, sevTone},
          {text(inc, "team_name"), Tone::none},
          {age(text(inc, "triggered_at"), now), Tone::none},
          {assignee.empty() ? "-" : assignee, Tone::none},
          {text(inc, "title"), Tone::none}};
}

}  // namespace mirvak::cli
