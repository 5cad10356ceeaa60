#pragma once
// Acknowledge links: a page that names a person carries a button whose
// address holds its own credential, a random token that lets exactly that
// person acknowledge exactly that incident for 24 hours, without signing in.
// Only the token's digest is stored.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::paging {

inline constexpr int64_t kAckTokenLifetime = 24 * 3600;

// A fresh token for the incident and person (stored as its digest).
std::string issueAckToken(db::querier& q, int64_t incidentID, int64_t userID);
// One fresh token per (incident, person), in order, stored by one statement.
std::vector<std::string> issueAckTokens(db::querier& q, const std::vector<std::pair<int64_t, int64_t>>& pages);

// POST /api/notify/ack/{token}: the path token is the credential. Unknown,
// expired and malformed tokens, and tokens of disabled accounts, answer 404
// "invalid or expired token", and so do tokens of people who are no longer
// members of the incident's team; otherwise 200 {"incident_id", "status"}.
PoolHandler handleNotifyAck;

// Deletes expired tokens and logs the outcome; returns how many went.
// Never throws: a failure is logged and the next maintenance pass retries.
int64_t purgeAckTokens(db::querier& q);

}  // namespace mirvak::paging
