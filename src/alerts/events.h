#pragma once
// The events endpoint: events in the format hundreds of monitoring tools
// already send (an action, a deduplication key and a payload), each turned
// into one alert with its own incident per deduplication key. Answers and
// refusals use that format's own words, so existing clients understand them.
// The integration key is the credential, as for the Alertmanager webhook, and
// any integration's key works on either.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/ingest.h"
#include "core/config.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::alerts {

// One event as read and checked.
struct Event {
  std::string routingKey;  // empty when absent
  std::string action;      // "trigger", "acknowledge" or "resolve"
  std::string dedupKey;    // empty on a trigger without one: the server makes one
  std::string summary;     // the rest only on a trigger
  std::string source;
  std::string severity;  // empty when not given
  std::string component;
  std::string group;
  std::string eventClass;
  std::string timestamp;  // as sent, when it is an RFC 3339 time
  LabelMap details;       // custom_details: texts as they are, other values as JSON
  std::string clientURL;
  std::vector<incidents::AlertLink> links;  // links, then images
};

inline constexpr size_t kMaxSummaryChars = 1024;
inline constexpr size_t kMaxDedupKeyChars = 255;

// Reads an event body (at most 8 MiB). Refuses with 400
// {"status":"invalid event","message":"Event object is invalid","errors":[...]},
// one entry per field at fault, naming it. actionSeen, when given, gets the
// event_action as soon as it is read, refused or not (for the counts).
Event decodeEvent(Request& r, std::string* actionSeen = nullptr);

// The stored alert of a deduplication key, as the next event sees it.
struct StoredEventAlert {
  bool firing = false;
  int64_t startsAt = 0;
  LabelMap labels{};
  LabelMap annotations{};
  std::string generatorURL{};
  std::vector<incidents::AlertLink> links{};
};

// The group key and fingerprint of a deduplication key's incident and alert.
std::string eventGroupKey(std::string_view dedupKey);

// The body an event amounts to, given what is stored for its key at now:
// a trigger refreshes a firing alert (its start kept, like a re-send) or
// starts a new occurrence; a resolve ends the stored one. nullopt when there
// is nothing to write (a resolve of a key never triggered or already
// resolved; an acknowledge, which writes no alert).
std::optional<amPayload> eventPayload(const Event& e, const std::optional<StoredEventAlert>& stored, int64_t now);

// POST /api/integrations/{key}/events and POST /v2/enqueue (the key as
// "routing_key"); no guard, the key authenticates. 202
// {"status":"success","message":"Event processed","dedup_key":...} once the
// event is stored; an unknown key answers 401 as the webhook does.
Handler handleIntegrationEvents(std::shared_ptr<db::Pool> pool, NotifyConfig nc);
Handler handleEnqueue(std::shared_ptr<db::Pool> pool, NotifyConfig nc);

}  // namespace mirvak::alerts
