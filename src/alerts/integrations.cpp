/*
 * Answers the team requests that list, create, rename, test and delete integrations. The identity
 * helpers wrap each handler with an access level or item, and the lambdas work from the action's
 * team id, item id and transaction. Rename, test and delete match item and team in one statement,
 * so another team's integration looks the same as a missing one. Listing and creation share one
 * row reader, which ties their column order together. A test skips the HTTP body decoding but
 * enters ingestion through storeBody, as a webhook does.
 */
#include "alerts/integrations.h"

#include "alerts/intake.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/team_action.h"

namespace mirvak::alerts {

namespace {

// Also the last segment of the webhook URL handed out at creation, so it has to stay equal to the
// segment in the intake route.
constexpr std::string_view kKindAlertmanager = "alertmanager";
// Counted in bytes, not characters: 100 bytes pass, which is only 50 letters of two bytes each in
// UTF-8.
constexpr size_t kMaxRenameBytes = 100;  // creation takes the decoding rule's limit
// In seconds. Shared by the alert count and the health word, so both look back over the same span.
constexpr int64_t kActiveWindow = 86400;
constexpr std::string_view kNameTaken = "an integration with that name already exists in this team";

constexpr identity::TeamItem kIntegrationItem{"integrationID", "invalid integration id"};

// The columns id, team_id, kind, name, created_at, in that order.
Integration scanIntegration(db::Cols& c) {
  // Takes just these five columns and leaves the cursor behind them; the caller reads what follows
  // and then calls done(). lastUsedAt, key and url stay empty here.
  Integration in;
  c.into(in.id, in.teamID, in.kind, in.name, in.createdAt);
  return in;
}

}  // namespace

json::object Integration::toJSON() const {
  json::object o{{"id", id}, {"team_id", teamID}, {"kind", kind}, {"name", name}, {"created_at", rfc3339(createdAt)}};
  // An unset time is left out of the object rather than sent as null; key and url below are
  // likewise dropped while empty, as they are in a listing.
  if (lastUsedAt) o["last_used_at"] = rfc3339(*lastUsedAt);
  if (!key.empty()) o["key"] = key;
  if (!url.empty()) o["url"] = url;
  return o;
}

json::object integrationStatus::toJSON() const {
  // Extends the integration's own object, so both sets of fields sit on one level. last_alert_at
  // may be absent, while alerts_24h is present even at 0.
  json::object o = integration.toJSON();
  o["status"] = status;
  if (lastAlertAt) o["last_alert_at"] = rfc3339(*lastAlertAt);
  o["alerts_24h"] = alerts24h;
  return o;
}

std::string integrationHealth(std::optional<int64_t> lastUsedAt, int64_t now) {
  if (!lastUsedAt) return "never";
  // The edge counts as active: with now = 1000000, a last use at 913600 is exactly 86400 seconds
  // old and active, one at 913599 is quiet.
  return now - *lastUsedAt <= kActiveWindow ? "active" : "quiet";
}

Handler handleListIntegrations(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request&, Response& w, identity::TeamAction& a) {
    // Scalar sub-queries, so each reads only its integration's range of the
    // (integration_id, received_at) index.
    static constexpr std::string_view sql =
        "SELECT g.id, g.team_id, g.kind, g.name, g.created_at, g.last_used_at, "
        "(SELECT max(a.received_at) FROM alerts a WHERE a.integration_id = g.id), "
        "(SELECT count(*) FROM alerts a WHERE a.integration_id = g.id AND a.received_at >= $2) "
        "FROM integrations g WHERE g.team_id = $1 ORDER BY g.id";
    // Read once, so that the count's lower bound and the health of all rows refer to the same
    // moment.
    const int64_t now = nowUnix();
    json::array out;
    for (const db::Row& row : a.tx->query(sql, a.teamID, now - kActiveWindow)) {
      db::Cols c(row);
      integrationStatus s;
      s.integration = scanIntegration(c);
      // Continues after the five shared columns, in the order of the SELECT. max() over no alerts
      // is NULL, hence the optional lastAlertAt; count(*) gives 0 instead.
      c.into(s.integration.lastUsedAt, s.lastAlertAt, s.alerts24h);
      c.done();
      s.status = integrationHealth(s.integration.lastUsedAt, now);
      out.emplace_back(s.toJSON());
    }
    respond(w, 200, out);
  });
}

Handler handleCreateIntegration(std::shared_ptr<db::Pool> pool, std::string publicBase) {
  return identity::teamAction(pool, identity::TeamAccess::owner,
                              [publicBase = std::move(publicBase)](Request& r, Response& w, identity::TeamAction& a) {
                                std::string name, kind;
                                decodeBody(r, [&](JsonIn& in) {
                                  in.field("name", name);
                                  in.field("kind", kind);
                                });
                                name = requiredName(std::move(name));
                                // A missing kind and an empty one both mean the default, so the
                                // check below refuses only a different, explicit kind.
                                if (kind.empty()) kind = kKindAlertmanager;
                                if (kind != kKindAlertmanager) refuse(400, "unsupported integration kind");

                                // The plain key lives only in this handler: the row receives
                                // hashToken(key), so the key cannot be read back from the table
                                // later.
                                const std::string key = randomToken();
                                // The name clash is left to the insert itself rather than looked
                                // up beforehand, so two simultaneous creations cannot both pass a
                                // check and then collide unanswered.
                                auto row = conflictOnDuplicate(kNameTaken, [&] {
                                  return a.tx->queryRow(
                                      "INSERT INTO integrations (team_id, kind, name, key_hash, created_at) "
                                      "VALUES ($1, $2, $3, $4, $5) RETURNING id, team_id, kind, name, created_at",
                                      a.teamID, kind, name, hashToken(key), nowUnix());
                                });
                                db::Cols c(db::expectRow(std::move(row), "insert integration"));
                                Integration in = scanIntegration(c);
                                c.done();
                                // RETURNING has no plain key to give, so it is filled in by hand,
                                // before the URL that is built from it. For key K the URL is
                                // publicBase followed by /api/integrations/K/alertmanager.
                                in.key = key;
                                in.url = publicBase + integrationPath(in.key, in.kind);
                                respond(w, 201, in.toJSON());
                              });
}

Handler handleRenameIntegration(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, kIntegrationItem,
                              [](Request& r, Response& w, identity::TeamAction& a) {
                                std::string name;
                                decodeBody(r, [&](JsonIn& in) { in.field("name", name); });
                                name = requiredName(std::move(name));
                                if (name.size() > kMaxRenameBytes) refuse(400, "name is too long");
                                const int64_t changed = conflictOnDuplicate(kNameTaken, [&] {
                                  return a.tx->exec("UPDATE integrations SET name = $1 WHERE id = $2 AND team_id = $3",
                                                    name, a.itemID, a.teamID);
                                });
                                // No row changed means an unknown id or another team's. Sending
                                // the current name again still matches the row, so it ends in 204,
                                // not here.
                                if (changed == 0) refuse(404, "not found");
                                noContent(w);
                              });
}

Handler handleTestIntegration(std::shared_ptr<db::Pool> pool, NotifyConfig nc) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, kIntegrationItem,
      [pool, nc](Request& r, Response& w, identity::TeamAction& a) {
        // Confirms that the integration belongs to the team before anything is stored, and fetches
        // the name that the test alert shows as its source.
        auto row = pool->queryRow("SELECT name FROM integrations WHERE id = $1 AND team_id = $2", a.itemID, a.teamID);
        if (!row) refuse(404, "not found");
        const std::string source = row->text(0);
        const int64_t now = nowUnix();
        amAlert alert;
        alert.status = "firing";
        alert.labels = {{"alertname", "MirvakTest"}, {"severity", "info"}, {"source", source}};
        alert.annotations = {{"summary", "A test alert sent from the console through " + source},
                             {"description", "Resolve it once the page has reached whoever is on call."}};
        alert.startsAt = now;
        // Each test its own incident, so a second test pages again.
        alert.fingerprint = "mirvak-test-" + std::to_string(a.itemID) + "-" + randomToken().substr(0, 12);
        // The group key carries the random fingerprint too, so tests do not share a group:
        // integration 7 gives "mirvak-test:mirvak-test-7-" plus the random part.
        amPayload payload{.version = "4",
                          .status = "firing",
                          .groupKey = "mirvak-test:" + alert.fingerprint,
                          .groupLabels = {{"alertname", "MirvakTest"}},
                          .alerts = {alert}};
        // Refusals and faults leave by exception, so the 204 below is reached only once the alert
        // is stored.
        storeBody(r, *pool, a.itemID, a.teamID, nc, payload);
        noContent(w);
      });
}

Handler handleDeleteIntegration(std::shared_ptr<db::Pool> pool) {
  // The placeholders are item first, team second; keep that order when changing the statement.
  return identity::teamItemDelete(pool, kIntegrationItem, "DELETE FROM integrations WHERE id = $1 AND team_id = $2",
                                  "not found");
}

}  // namespace mirvak::alerts
