/*
 * Serves on-call shifts as iCalendar text at an address that carries a random token. Creating a
 * feed for a person or a team stores the token's hash and answers with the address; the calendar
 * handler hashes the token from the requested file name, and the row it finds says whose shifts to
 * show. The text is built anew for each request: schedules are loaded per team for a stretch
 * around now, adjoining shifts are joined, and icalLine() folds each property.
 */
#include "paging/feed.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"
#include "paging/oncall.h"

namespace mirvak::paging {

namespace {

// "20270328T070000Z"
std::string icalTime(int64_t t) {
  std::string s = rfc3339(t);  // 2027-03-28T07:00:00Z
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
  return s;
}

struct Event {
  int64_t teamID;
  std::string teamName;
  Shift shift;
  std::string username;
};

// A person's time on call without a break is one event, whichever rules
// put them there.
std::vector<Shift> byPerson(const std::vector<Shift>& shifts) {
  std::vector<Shift> out;
  for (const Shift& sh : shifts) {
    // Only the last shift kept is compared, so the input must be in time order. Shifts 100-200 and
    // 200-300 of one person become 100-300; a gap, or somebody else in between, starts a new
    // event.
    if (!out.empty() && out.back().end == sh.start && out.back().who.userID == sh.who.userID) {
      out.back().end = sh.end;
      continue;
    }
    out.push_back(sh);
  }
  return out;
}

std::string feedURL(std::string_view publicURL, const std::string& token) {
  // Trailing slashes go, or the address would have a double slash before "api".
  std::string base(publicURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/calendar/" + token + ".ics";
}

// Replaces the owner's feed with a new token; answers its address once.
// The caller commits tx.
void createFeed(Response& w, db::Tx& tx, const FeedOwner& owner, std::string_view publicURL) {
  // Only the hash is stored, so the address cannot be shown again later; a lost one has to be
  // replaced.
  const std::string token = randomToken();
  // Deleting first ends the old address and leaves the owner one feed. One of the two ids must be
  // set: without a userID, teamID is read unchecked.
  if (owner.userID) tx.exec("DELETE FROM calendar_feeds WHERE user_id = $1", *owner.userID);
  else tx.exec("DELETE FROM calendar_feeds WHERE team_id = $1", *owner.teamID);
  tx.exec("INSERT INTO calendar_feeds (token_hash, user_id, team_id, created_at) VALUES ($1, $2, $3, $4)",
          hashToken(token), owner.userID, owner.teamID, nowUnix());
  respond(w, 201, json::object{{"url", feedURL(publicURL, token)}});
}

int64_t personID(const Request& r) {
  const auto me = identity::userFromContext(r);
  if (!me) refuse(403, "this endpoint is for human accounts only");
  return me->id;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// For text values only, not for dates or whole lines: "Ops, EU" becomes "Ops\, EU". A carriage
// return is dropped, so a CRLF leaves a single "\n" escape.
std::string icalEscape(std::string_view text) {
  return replaceChars(text, {{'\\', "\\\\"}, {';', "\\;"}, {',', "\\,"}, {'\n', "\\n"}, {'\r', ""}});
}

// Folds a property into physical lines of at most 75 octets, not counting the line break. The
// value must be escaped already. A line of 100 ASCII characters gives 75 octets, then a space and
// the other 25.
std::string icalLine(std::string_view name, std::string_view value) {
  const std::string line = std::string(name) + ":" + std::string(value);
  std::string out;
  size_t width = 0;  // octets on the current physical line
  for (size_t i = 0; i < line.size();) {
    // The whole UTF-8 character goes on one line.
    size_t len = 1;
    // The lead byte tells the character's length; the min below keeps a character cut off at the
    // end of the text from running past it.
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    len = std::min(len, line.size() - i);
    if (width + len > 75) {
      out += "\r\n ";
      // The space that marks a continuation counts too: a three-octet character at width 74 would
      // make 77, so it moves down and the new width is 4.
      width = 1;
    }
    out.append(line, i, len);
    width += len;
    i += len;
  }
  return out + "\r\n";
}

std::string calendarText(db::querier& q, const FeedOwner& owner, int64_t now) {
  const int64_t from = now - kFeedPastSeconds, to = now + kFeedAheadSeconds;
  std::vector<std::pair<int64_t, std::string>> teams;
  // A person's feed follows current membership: after leaving a team, its shifts are gone from the
  // next poll.
  const auto rows = owner.userID ? q.query(
                                       "SELECT t.id, t.name FROM teams t JOIN team_members m ON m.team_id = t.id "
                                       "WHERE m.user_id = $1 ORDER BY t.id",
                                       *owner.userID)
                                 : q.query("SELECT id, name FROM teams WHERE id = $1", owner.teamID.value_or(0));
  for (const db::Row& row : rows) {
    db::Cols c(row);
    const int64_t id = c.i64();
    teams.emplace_back(id, c.text());
    c.done();
  }
  std::vector<Event> events;
  for (const auto& [teamID, name] : teams) {
    const TeamSchedule s = loadTeamSchedule(q, teamID, from, to);
    for (const Shift& sh : byPerson(resolveShifts(s, from, to)))
      if (!owner.userID || sh.who.userID == *owner.userID)
        events.push_back({teamID, name, sh, s.username(sh.who.userID)});
  }
  // The events were gathered team by team; this puts them in order of time, with the team id
  // deciding between equal starts.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.shift.start, a.teamID) < std::tie(b.shift.start, b.teamID);
  });

  std::string out;
  out += icalLine("BEGIN", "VCALENDAR");
  out += icalLine("VERSION", "2.0");
  out += icalLine("PRODID", "-//mirvak//on-call schedule//EN");
  out += icalLine("CALSCALE", "GREGORIAN");
  out += icalLine("X-WR-CALNAME", owner.userID ? "My on-call shifts"
                                               : icalEscape("On call: " + (teams.empty() ? "" : teams[0].second)));
  const std::string stamp = icalTime(now);
  for (const Event& e : events) {
    out += icalLine("BEGIN", "VEVENT");
    // The same shift keeps its UID from poll to poll, so an app updates the
    // event instead of adding a copy.
    out += icalLine("UID", fmt::format("shift-{}-{}-{}@mirvak", e.teamID, e.shift.who.userID, e.shift.start));
    out += icalLine("DTSTAMP", stamp);
    out += icalLine("DTSTART", icalTime(e.shift.start));
    // DTEND is exclusive in iCalendar, so a shift ending at the moment the next one starts does
    // not overlap it.
    out += icalLine("DTEND", icalTime(e.shift.end));
    // A personal feed names the team, since the person is known; a team feed names the person on
    // call.
    out += icalLine("SUMMARY", icalEscape(owner.userID ? "On call: " + e.teamName : e.teamName + ": " + e.username));
    // Transparent events leave the person's time free, so being on call does not block meetings.
    out += icalLine("TRANSP", "TRANSPARENT");
    out += icalLine("END", "VEVENT");
  }
  out += icalLine("END", "VCALENDAR");
  return out;
}

Handler handleCreateMyFeed(std::shared_ptr<db::Pool> pool, std::string publicURL) {
  return [pool, publicURL](Request& r, Response& w) {
    const int64_t me = personID(r);
    db::Tx tx(*pool, r.cancel);
    // The delete and the insert commit together: if either fails, the old address stays in force.
    createFeed(w, tx, {.userID = me, .teamID = std::nullopt}, publicURL);
    tx.commit();
  };
}

Handler handleDeleteMyFeed(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    pool->exec("DELETE FROM calendar_feeds WHERE user_id = $1", personID(r));
    noContent(w);
  };
}

Handler handleCreateTeamFeed(std::shared_ptr<db::Pool> pool, std::string publicURL) {
  return identity::teamAction(pool, identity::TeamAccess::owner,
                              [publicURL](Request&, Response& w, identity::TeamAction& a) {
                                createFeed(w, *a.tx, {.userID = std::nullopt, .teamID = a.teamID}, publicURL);
                              });
}

Handler handleDeleteTeamFeed(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request&, Response& w, identity::TeamAction& a) {
    a.tx->exec("DELETE FROM calendar_feeds WHERE team_id = $1", a.teamID);
    noContent(w);
  });
}

Handler handleCalendarFeed(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const std::string file(r.param("file"));
    constexpr std::string_view kSuffix = ".ics";
    // A bare ".ics" is refused as well, so the token below is never empty.
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) refuse(404, "not found");
    const std::string token = file.substr(0, file.size() - kSuffix.size());
    // Malformed and unknown tokens get the same 404, and a malformed one costs no query. Uppercase
    // hex digits do not pass.
    if (!isHex64(token)) refuse(404, "not found");
    const auto row =
        pool->queryRow("SELECT user_id, team_id FROM calendar_feeds WHERE token_hash = $1", hashToken(token));
    if (!row) refuse(404, "not found");
    db::Cols c(*row);
    FeedOwner owner;
    // The columns are read in select order: user first, then team.
    owner.userID = c.opt_i64();
    owner.teamID = c.opt_i64();
    c.done();
    w.headers.set("Content-Type", "text/calendar; charset=utf-8");
    // Five minutes of caching, in the reader's own client only; a schedule change can show up that
    // much later.
    w.headers.set("Cache-Control", "private, max-age=300");
    w.write(200, calendarText(*pool, owner, nowUnix()));
  };
}

}  // namespace mirvak::paging
