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
  std::optional<int64_t> userID{};
  std::string_view channel = kChannelNtfy;
  std::string address{};
  std::string_view kind{};
  std::optional<int64_t> contactMethodID{};
  std::optional<int64_t> chatHookID{};
  std::optional<int64_t> rulePosition{};
  bool followUp = false;
  std::optional<int64_t> assigneeAtPage{};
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

// Steps of a person's rules on channels this server has no transport for.
struct LeftOut {
  std::vector<std::string> channels;  // each once, in the rules' order
  std::string instead;                // the channel of the step that took the first one's place
  // "ntfy is not configured on this server; paging by email instead" (or
  // "...; no other method to page by" when nothing was paged); empty when
  // no step was left out.
  std::string note(bool pagedAtAll) const;
};

// The person's usable steps in order. Without rules, or when none of them
// can be used, their first ntfy topic at once, or else their first verified
// method. A step on a channel this server has no transport for is left out
// (recorded in left) and the next usable step goes no later than the
// left-out one would have.
std::vector<RuleStep> ruleSteps(db::querier& q, int64_t userID, const NotifyConfig& nc, LeftOut* left = nullptr);
// The rows that page a person along their steps: the first at once, the
// later ones as follow-ups that remember the assignee (needed only when
// there are later steps).
std::vector<PageRow> personPages(int64_t incidentID, int64_t userID, std::string_view kind,
                                 const std::vector<RuleStep>& steps, std::optional<int64_t> assignee);

// What a page to a person queued.
struct Paged {
  std::vector<std::string> channels;  // of the steps queued, in order
  LeftOut left;
  explicit operator bool() const { return !channels.empty(); }
  // The timeline's words for the steps left out ("triggered: email is not
  // configured on this server; paging by ntfy instead"); empty when none was.
  std::string note(std::string_view kind) const;
};

// Queues every usable step of the person's rules for the incident (nothing
// when the person has no usable method).
Paged pagePerson(db::querier& q, int64_t incidentID, int64_t userID, std::string_view kind, const NotifyConfig& nc);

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
