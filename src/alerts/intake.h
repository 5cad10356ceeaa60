#pragma once
// Webhook intake: the integration key in the path names the integration and
// its team; the body is decoded and handed to ingestion. Answers carry no
// detail beyond whether the key is known and the body decodable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/ingest.h"
#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::alerts {

inline constexpr int64_t kWebhookBodyLimit = 8388608;  // 8 MiB

// "/api/integrations/" + key + "/" + kind.
std::string integrationPath(std::string_view key, std::string_view kind);

// The integration and team of a key (stamping the integration's last use), or
// nullopt for an unknown key. Database failures of the lookup are thrown.
std::optional<alertSource> sourceForKey(db::querier& q, std::string_view key);

// Decodes a webhook body. Refuses with 400 "invalid payload" when it is not a
// valid body (not JSON, a value of the wrong type, a bad time, or over the
// size limit), and with 400 "invalid payload: alert N: <why>" (or the body
// field and why) when it holds what the server cannot store as it is: an
// alert that is null, a status other than "firing" or "resolved", a NUL
// character in a label, annotation, fingerprint, URL or the group key.
amPayload decodePayload(Request& r);

// The pieces decodePayload is made of, for tests that hold it against a
// plain reading of the whole tree. alertFrom reads one element of "alerts"
// (index counts from 0; a missing or empty fingerprint is derived from the
// labels) and throws as decodePayload refuses;
// checkStorable refuses what the database would refuse.
amAlert alertFrom(const json::value& v, size_t index);
void checkStorable(const amPayload& p);

// The fingerprint of an alert sent without one (or with an empty one): the
// label set's digest as alert routers compute it, 16 lower-case hex digits.
std::string labelsFingerprint(const LabelMap& labels);

// Ingests a decoded body, or refuses: with 400 when the database refused the
// body's content, with 503 when an outage stopped ingestion (the sender
// retries); a fault of this server is thrown on (500). Returning means stored.
void storeBody(Request& r, db::Pool& pool, int64_t integrationID, int64_t teamID, const NotifyConfig& nc,
               const amPayload& payload);

// Decodes and ingests; 200 with an empty body once the body is stored.
// Refuses as decodePayload does; with 400 when the database refused the
// body's content (logged with the team and group key); with 503 when an
// outage stopped ingestion, so that the sender retries. A fault of this
// server (a broken invariant, a statement the database finds wrong) is
// thrown on to the route boundary, which answers 500.
void receiveWebhook(Response& w, Request& r, db::Pool& pool, int64_t integrationID, int64_t teamID,
                    const NotifyConfig& nc);

// POST /api/integrations/{key}/alertmanager; no guard, the key authenticates.
Handler handleIntegrationWebhook(std::shared_ptr<db::Pool> pool, NotifyConfig nc);

}  // namespace mirvak::alerts
