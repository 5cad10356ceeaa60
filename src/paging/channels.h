#pragma once
// What one outbox row becomes on its channel: an ntfy publication, a signed
// webhook event, a chat message or an e-mail. Preparing reads the database
// (the incident as it is now, a fresh acknowledge token, the hook's or the
// method's secret); sending touches only the network, so that delivery can
// hold many sends at once without holding a database connection for each.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "incidents/store.h"
#include "paging/publish.h"

namespace mirvak::paging {

// One due outbox row as read for delivery.
struct outboxRow {
  int64_t id = 0;
  int64_t incidentID = 0;
  std::optional<int64_t> userID;
  std::string topic;  // the address on its channel: topic, e-mail address, URL
  std::string kind;
  int64_t attempts = 0;
  std::string channel = "ntfy";
  std::optional<int64_t> contactMethodID;
  std::optional<int64_t> chatHookID;
  std::optional<int64_t> rulePosition;
  std::optional<int64_t> assigneeAtPage;
  // When the row was due before a pass leased it (its send_after then).
  int64_t dueAt = 0;
  // A message of no incident (a shift notice) carries its text: 0 and the text.
  std::string title;
  std::string message;
};

struct Outgoing {
  std::string channel{};
  // HTTP channels (ntfy, webhook, chat): body sent to url with method.
  std::string method = "POST";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // E-mail: the formatted message and its recipient.
  std::string mailTo{};
  std::string mail{};
};

// Each send's own time-out, per channel.
inline constexpr std::chrono::seconds kMailTimeout{30};

// Throws Failure (counted as an attempt) or BrokenInvariant (a fault of ours).
Outgoing prepareDelivery(db::querier& q, const NotifyConfig& nc, const outboxRow& row);

// One row prepared: what goes out, or what stopped it (a Failure, counted
// as an attempt, or a BrokenInvariant, a fault of ours).
struct Prepared {
  std::optional<Outgoing> out;
  std::exception_ptr failed;
};
// Every row of a pass, in order, reading for all of them together: the
// incidents and their firing alerts in two statements, the acknowledge
// tokens in one, the last-time hints of the incidents opened in two.
std::vector<Prepared> prepareDeliveries(db::querier& q, const NotifyConfig& nc, const std::vector<outboxRow>& rows);

// Throws PublishTimeout when the peer took the request and never answered,
// another Failure when it refused or could not be reached.
void sendDelivery(const Outgoing& out, ntfyTransport& transport, const NotifyConfig& nc, std::stop_token st);

// The Standard Webhooks event of an incident: {"type", "timestamp", "data"}.
std::string webhookEvent(const incidents::Incident& incident, std::string_view kind, int64_t firing,
                         const NotifyConfig& nc, int64_t now);
// The headers that sign body (webhook-id, webhook-timestamp, webhook-signature).
std::vector<std::pair<std::string, std::string>> signedHeaders(std::string_view secret, std::string_view id,
                                                               int64_t timestamp, std::string_view body);

}  // namespace mirvak::paging
