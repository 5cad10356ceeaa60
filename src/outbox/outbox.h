#pragma once
// The notification outbox: the only way to page anybody. Code that decides a
// person must be paged inserts a row into `notifications` inside its own
// transaction, so the page commits or rolls back with the decision; only the
// notifier talks to ntfy. Every insert also raises a NOTIFY on kChannel in
// the same transaction, so the notifiers of every process on the database
// wake for delivery as soon as (and only if) the change commits.
//
// The lowest domain folder: plain inserts, no transactions of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "db/db.h"
#include "outbox/pages.h"

namespace mirvak::outbox {

// The channel a committed outbox insert notifies.
inline constexpr std::string_view kChannel = "mirvak_outbox";

// Inserts one pending row (created and due now). The caller makes sure the
// topic is not empty.
void enqueueNotification(db::querier& q, int64_t incidentID, std::optional<int64_t> userID, std::string_view topic,
                         std::string_view kind);

// Inserts one pending message that belongs to no incident (a shift notice),
// with its text as it is to be sent, on the person's ntfy topic method.
void enqueueMessage(db::querier& q, int64_t userID, int64_t contactMethodID, std::string_view topic,
                    std::string_view kind, std::string_view title, std::string_view message);

// The opening page of a new incident: to the assignee through their rules,
// or the instance fallback topic; nothing when there is nowhere to page.
// Returns what the assignee's page queued.
Paged enqueueOpened(db::querier& q, int64_t incidentID, std::optional<int64_t> assignee, const NotifyConfig& nc);

// The resolved notice: to the topic and user of the incident's newest row;
// nothing for an incident nobody was paged about.
void enqueueResolved(db::querier& q, int64_t incidentID);

// On acknowledgement: one "cleared" row per person (and topic) the incident
// was paged to by ntfy, which takes the page off their devices.
void enqueueCleared(db::querier& q, int64_t incidentID);

}  // namespace mirvak::outbox
