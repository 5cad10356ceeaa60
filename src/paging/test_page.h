#pragma once
// Test pages as rehearsals: the push carries an Acknowledge button whose
// address holds a one-time token (stored as its digest, like the incident
// acknowledge tokens), and the server records when the button comes back,
// so that a person sees their phone answer the way it would at night.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::paging {

// How long the button of a test page works.
inline constexpr int64_t kTestPageLifetime = 3600;

struct IssuedTestPage {
  int64_t id = 0;
  std::string token;
};

// A fresh test page for the person, sent at `now` (its token stored as its digest).
IssuedTestPage issueTestPage(db::querier& q, int64_t userID, int64_t now);
// The test page went nowhere: its row goes.
void dropTestPage(db::querier& q, int64_t id);

// POST /api/notify/test-ack/{token}: the path token is the credential, good
// once. Unknown, used and expired tokens, and tokens of disabled accounts,
// answer 404 "invalid or expired token"; otherwise 200 {"id", "acknowledged_at"}.
Handler handleTestPageAck(std::shared_ptr<db::Pool> pool);

// GET /api/me/notify/test/{id}: the caller's own test page, {"id", "sent_at",
// "acknowledged_at" and "acknowledged_after_seconds" once acknowledged}.
Handler handleGetTestPage(std::shared_ptr<db::Pool> pool);

// Deletes test pages whose button expired a day ago and logs the outcome;
// never throws (the next maintenance pass retries).
int64_t purgeTestPages(db::querier& q);

}  // namespace mirvak::paging
