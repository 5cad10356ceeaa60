#pragma once
// Pages to people through their notification rules, and the rows of the
// outbox that name the channel they go out on. A person's rules are an
// ordered list of (contact method, delay); without rules a person is paged
// on their first ntfy topic at once. Every step of a page is queued in the
// caller's transaction: the later ones with their delay, marked as follow-ups
// that delivery skips once the incident was answered or given to somebody
// else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "db/db.h"

namespace mirvak::outbox {

inline constexpr std::string_view kChannelNtfy = "ntfy";
inline constexpr std::string_view kChannelEmail = "email";
inline constexpr std::string_view kChannelWebhook = "webhook";
inline constexpr std::string_view kChannelChat = "chat";

// One row to insert. address is the ntfy topic, the e-mail address or the
// webhook's URL (empty for chat: the hook's own URL is read when it goes out).
struct PageRow {
  int64_t incidentID = 0;
  std::optional<int64_t> userID;
  std::string_view channel = kChannelNtfy;
  std::string address;
  std::string_view kind;
  std::optional<int64_t> contactMethodID;
  std::optional<int64_t> chatHookID;
  std::optional<int64_t> rulePosition;
  bool followUp = false;
  std::optional<int64_t> assigneeAtPage;
  int64_t delaySeconds = 0;
};

// Inserts the row, due delaySeconds from now, and wakes the notifiers on commit.
void enqueuePage(db::querier& q, const PageRow& row);
// The same for many rows, inserted in their order by one statement (for
// Tx::commitAfter); they count as queued when the transaction commits.
db::Statement enqueuePages(const std::vector<PageRow>& rows);

// A step of a person's rules whose method can be used now (an e-mail
// address or webhook not yet verified cannot; neither can a channel this
// server has not configured).
struct RuleStep {
  int64_t position = 0;
  int64_t contactMethodID = 0;
  std::string channel;
  std::string address;
  int64_t delaySeconds = 0;
};

bool channelConfigured(std::string_view channel, const NotifyConfig& nc);

// The person's usable steps in order; their first ntfy topic at once when
// they set no rules or none of them can be used.
std::vector<RuleStep> ruleSteps(db::querier& q, int64_t userID, const NotifyConfig& nc);
// The rows that page a person along their steps: the first at once, the
// later ones as follow-ups that remember the assignee (needed only when
// there are later steps).
std::vector<PageRow> personPages(int64_t incidentID, int64_t userID, std::string_view kind,
                                 const std::vector<RuleStep>& steps, std::optional<int64_t> assignee);

// Queues every step of the person's rules for the incident; false when the
// person has no usable method (nothing was queued).
bool pagePerson(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind, const NotifyConfig& nc);

// What a dead row was, for failing over to the person's next method.
struct DeadPage {
  int64_t incidentID = 0;
  int64_t userID = 0;
  std::string kind;
  std::string channel;
  std::string address;
  std::optional<int64_t> contactMethodID;
  std::optional<int64_t> rulePosition;
  std::optional<int64_t> assigneeAtPage;
};

// Sends the page at once on the person's next method after the dead one:
// a step already queued for later is brought forward, otherwise one is
// queued. Returns the channel it went to, or nullopt when there is no next
// method.
std::optional<std::string> failOver(db::querier& q, const DeadPage& dead, const NotifyConfig& nc);

// One announcement per chat hook of the incident's team.
void announce(db::querier& q, int64_t incidentID, std::string_view kind);
// The same for many incidents in one statement, in their order.
db::Statement announceAll(const std::vector<int64_t>& incidentIDs, std::string_view kind);

}  // namespace mirvak::outbox
