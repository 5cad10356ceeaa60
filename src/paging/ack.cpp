#include "paging/ack.h"

#include "core/log.h"
#include "core/time.h"
#include "core/token.h"
#include "db/periodic.h"
#include "http/error.h"
#include "http/helpers.h"
#include "incidents/lifecycle.h"

namespace mirvak::paging {

std::vector<std::string> issueAckTokens(db::querier& q, const std::vector<std::pair<int64_t, int64_t>>& pages) {
  const int64_t now = nowUnix();
  std::vector<std::string> tokens, hashes;
  std::vector<int64_t> incidentIDs, userIDs;
  for (const auto& [incidentID, userID] : pages) {
    tokens.push_back(randomToken());
    hashes.push_back(hashToken(tokens.back()));
    incidentIDs.push_back(incidentID);
    userIDs.push_back(userID);
  }
  q.exec(
      "INSERT INTO incident_ack_tokens (token_hash, incident_id, user_id, created_at, expires_at) "
      "SELECT t.hash, t.incident_id, t.user_id, $4, $5 FROM unnest($1::text[], $2::bigint[], $3::bigint[]) "
      "AS t(hash, incident_id, user_id)",
      hashes, incidentIDs, userIDs, now, now + kAckTokenLifetime);
  return tokens;
}

std::string issueAckToken(db::querier& q, int64_t incidentID, int64_t userID) {
  return std::move(issueAckTokens(q, {{incidentID, userID}}).front());
}

Handler handleNotifyAck(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    // The digest of the text exactly as sent: no format check, so every
    // wrong token looks the same.
    const std::string digest = hashToken(r.param("token"));
    db::Tx tx(*pool, r.cancel);
    // A link carries no more right than its person still has: a disabled
    // account, or one no longer in the incident's team, acts nowhere.
    auto row = tx.queryRow(
        "SELECT t.incident_id, t.user_id FROM incident_ack_tokens t "
        "JOIN users u ON u.id = t.user_id "
        "JOIN incidents i ON i.id = t.incident_id "
        "JOIN team_members m ON m.team_id = i.team_id AND m.user_id = t.user_id "
        "WHERE t.token_hash = $1 AND t.expires_at > $2 AND u.disabled_at IS NULL",
        digest, nowUnix());
    if (!row) refuse(404, "invalid or expired token");
    const auto [incidentID, userID] = db::columns<int64_t, int64_t>(std::move(*row));

    std::string status = "acknowledged";
    if (!incidents::acknowledgeIncident(tx, incidentID, userID)) {
      // Somebody was faster, or it is resolved: report what it is now.
      auto incident = incidents::fetchIncident(tx, incidentID);
      if (!incident) refuse(404, "invalid or expired token");  // deleted meanwhile
      status = incident->Status;
    }
    tx.commit();
    respond(w, 200, json::object{{"incident_id", incidentID}, {"status", status}});
  };
}

int64_t purgeAckTokens(db::querier& q) {
  return db::purgeRows(q, "DELETE FROM incident_ack_tokens WHERE expires_at < $1", nowUnix(), "expired ack token(s)",
                       "ack tokens");
}

}  // namespace mirvak::paging
