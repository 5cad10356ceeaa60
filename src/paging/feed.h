#pragma once
// Calendar feeds: a secret address that calendar apps poll for a person's
// shifts (in every team of theirs) or a team's whole schedule, as RFC 5545
// text. The address carries a random token; only its digest is stored.
// Posting again replaces the token, deleting revokes it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::paging {

// What the feed covers: shifts from 30 days back to 90 days ahead.
inline constexpr int64_t kFeedPastSeconds = 30 * 86400;
inline constexpr int64_t kFeedAheadSeconds = 90 * 86400;

struct FeedOwner {
  std::optional<int64_t> userID;  // a person's feed
  std::optional<int64_t> teamID;  // a team's feed
};

// The calendar of the feed's owner at the instant now.
std::string calendarText(db::querier& q, const FeedOwner& owner, int64_t now);
// Text escaped for an iCalendar TEXT value (backslash, semicolon, comma,
// new line).
std::string icalEscape(std::string_view text);
// One content line: "name:value" folded at 75 octets (never inside a UTF-8
// character), ending in CRLF.
std::string icalLine(std::string_view name, std::string_view value);

// POST and DELETE /api/me/calendar-feed and /api/teams/{teamID}/calendar-feed
// (owners); GET /api/calendar/{file} ("<token>.ics", no sign-in).
Handler handleCreateMyFeed(std::shared_ptr<db::Pool> pool, std::string publicURL);
PoolHandler handleDeleteMyFeed;
Handler handleCreateTeamFeed(std::shared_ptr<db::Pool> pool, std::string publicURL);
PoolHandler handleDeleteTeamFeed, handleCalendarFeed;

}  // namespace mirvak::paging
