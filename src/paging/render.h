#pragma once
// Pages as ntfy push messages: the message record in ntfy's JSON publishing
// format and its rendering from one outbox row and its incident, with the
// small text helpers it needs (cluster-prefixed title, compact durations,
// shortening). Pure: reads only its inputs and the clock, never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/duration.h"
#include "core/json.h"
#include "incidents/store.h"

namespace mirvak::paging {

// One action button.
struct ntfyAction {
  std::string Action;  // the ntfy action type ("http")
  std::string Label;
  std::string URL;
  std::string Method;  // omitted when empty
  bool Clear = false;  // omitted when false

  // "action", "label", "url", "method", "clear".
  json::object toJSON() const;
};

// The body posted to ntfy.
struct ntfyMessage {
  std::string Topic;
  std::string Title;                // omitted when empty
  std::string Message;              // always sent, even empty
  int64_t Priority = 0;             // 1 (min) to 5 (max); omitted when 0
  std::vector<std::string> Tags;    // omitted when empty
  std::string Click;                // omitted when empty
  std::vector<ntfyAction> Actions;  // omitted when empty
  // Messages with one sequence id replace each other on the devices (push
  // servers that know none show each); omitted when empty.
  std::string SequenceID;

  // "topic", "title", "message", "priority", "tags", "click", "actions",
  // "sequence_id".
  json::object toJSON() const;
  std::string encode() const;
};

// Notification kinds (the `kind` column of notifications).
inline constexpr std::string_view kKindTriggered = "triggered";
inline constexpr std::string_view kKindReminder = "reminder";
inline constexpr std::string_view kKindResolved = "resolved";
inline constexpr std::string_view kKindEscalated = "escalated";
// Takes an acknowledged page off the person's devices (ntfy only).
inline constexpr std::string_view kKindCleared = "cleared";
// A heads-up before a shift, with its own text and no incident.
inline constexpr std::string_view kKindShift = "shift";

// What the push server takes, in bytes of UTF-8: it refuses a longer
// message, and a title is one line on a phone.
inline constexpr size_t kMessageLimit = 4096;
inline constexpr size_t kTitleLimit = 250;

// The message for one outbox row, without actions, its title and message
// cut to fit (fitToLimits). now is the moment of rendering (durations are
// measured up to it).
ntfyMessage renderNotification(std::string_view topic, std::string_view kind, int64_t firing,
                               const incidents::Incident& incident, const NotifyConfig& nc, int64_t now);

// "[prod] HighCPU (instance=a)" for a title "HighCPU (cluster=prod, instance=a)"
// with the group label cluster=prod; the title unchanged without a cluster.
std::string pageTitle(const incidents::Incident& incident);
// Drops "name=value" from the parenthesised label list that ends a title.
std::string titleWithoutLabel(std::string_view title, std::string_view name, std::string_view value);

// The one sequence id of every ntfy page of an incident to one person (or
// to the instance's topic, with no person): "mirvak-<incident>-<user>".
std::string pageSequenceID(int64_t incidentID, std::optional<int64_t> userID);

// ntfy priority and tag of a severity (exact match after lower-casing).
int64_t ntfyPriority(std::string_view severity);
std::string severityTag(std::string_view severity);

// "less than a minute", "59m", "2h", "1h30m", "49h30m".
std::string humanDuration(Duration d);

// White space collapsed to single spaces; longer than limit characters (code
// points) gives the first limit-1 and "…".
std::string shorten(std::string_view text, size_t limit);

// The text when it has at most limit bytes; otherwise its longest start that
// ends at a character boundary and leaves room for "…", then "…".
std::string cutToBytes(std::string_view text, size_t limit);
// Cuts the title to kTitleLimit and the message to kMessageLimit bytes.
void fitToLimits(ntfyMessage& m);

// The ntfy server's address with one trailing "/" removed, if present (a
// topic path may itself end in one).
std::string_view withoutTrailingSlash(std::string_view url);

}  // namespace mirvak::paging
