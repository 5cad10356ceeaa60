#include "alerts/integrations.h"

#include "alerts/intake.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::alerts {

namespace {

constexpr std::string_view kKindAlertmanager = "alertmanager";
constexpr size_t kMaxNameBytes = 100;
constexpr int64_t kActiveWindow = 86400;
constexpr std::string_view kNameTaken = "an integration with that name already exists in this team";

}  // namespace

json::object Integration::toJSON() const {
  json::object o;
  o["id"] = ID;
  o["team_id"] = TeamID;
  o["kind"] = Kind;
  o["name"] = Name;
  o["created_at"] = rfc3339(CreatedAt);
  if (LastUsedAt) o["last_used_at"] = rfc3339(*LastUsedAt);
  if (!Key.empty()) o["key"] = Key;
  if (!URL.empty()) o["url"] = URL;
  return o;
}

json::object integrationStatus::toJSON() const {
  json::object o = integration.toJSON();
  o["status"] = Status;
  if (LastAlertAt) o["last_alert_at"] = rfc3339(*LastAlertAt);
  o["alerts_24h"] = Alerts24h;
  return o;
}

std::string integrationHealth(std::optional<int64_t> lastUsedAt, int64_t now) {
  if (!lastUsedAt) return "never";
  return now - *lastUsedAt <= kActiveWindow ? "active" : "quiet";
}

Handler handleListIntegrations(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    auto teamID = teamParam(w, r);
    if (!teamID || !identity::requireTeamMember(w, r, *teamID)) return;
    // Scalar sub-queries, so each reads only its integration's range of the
    // (integration_id, received_at) index.
    static constexpr std::string_view sql =
        "SELECT g.id, g.team_id, g.kind, g.name, g.created_at, g.last_used_at, "
        "(SELECT max(a.received_at) FROM alerts a WHERE a.integration_id = g.id), "
        "(SELECT count(*) FROM alerts a WHERE a.integration_id = g.id AND a.received_at >= $2) "
        "FROM integrations g WHERE g.team_id = $1 ORDER BY g.id";
    try {
      const int64_t now = nowUnix();
      json::array out;
      for (const db::Row& row : pool->query(sql, *teamID, now - kActiveWindow)) {
        integrationStatus s;
        s.integration.ID = row.i64(0);
        s.integration.TeamID = row.i64(1);
        s.integration.Kind = row.text(2);
        s.integration.Name = row.text(3);
        s.integration.CreatedAt = row.i64(4);
        s.integration.LastUsedAt = row.opt_i64(5);
        s.LastAlertAt = row.opt_i64(6);
        s.Alerts24h = row.i64(7);
        s.Status = integrationHealth(s.integration.LastUsedAt, now);
        out.emplace_back(s.toJSON());
      }
      respond(w, 200, out);
    } catch (const std::exception& e) {
      serverError(w, r, e);
    }
  };
}

Handler handleCreateIntegration(std::shared_ptr<db::Pool> pool, std::string publicURL) {
  return [pool, publicURL = std::move(publicURL)](Request& r, Response& w) {
    auto teamID = teamParam(w, r);
    if (!teamID || !identity::requireTeamOwner(w, r, *teamID)) return;
    std::string name, kind;
    if (decodeJSON(r, [&](JsonIn& in) {
          in.field("name", name);
          in.field("kind", kind);
        })) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    name = std::string(trimSpace(name));
    if (name.empty()) {
      respond(w, 400, errResp("name is required"));
      return;
    }
    if (kind.empty()) kind = kKindAlertmanager;
    if (kind != kKindAlertmanager) {
      respond(w, 400, errResp("unsupported integration kind"));
      return;
    }
    try {
      Integration in;
      in.Key = randomToken();
      auto row = pool->queryRow(
          "INSERT INTO integrations (team_id, kind, name, key_hash, created_at) VALUES ($1, $2, $3, $4, $5) "
          "RETURNING id, team_id, kind, name, created_at",
          *teamID, kind, name, hashToken(in.Key), nowUnix());
      in.ID = row->i64(0);
      in.TeamID = row->i64(1);
      in.Kind = row->text(2);
      in.Name = row->text(3);
      in.CreatedAt = row->i64(4);
      std::string base = publicURL;
      if (!base.empty() && base.back() == '/') base.pop_back();
      in.URL = base + integrationPath(in.Key, in.Kind);
      respond(w, 201, in.toJSON());
    } catch (const std::exception& e) {
      if (db::isUniqueViolation(e)) {
        respond(w, 409, errResp(kNameTaken));
        return;
      }
      serverError(w, r, e);
    }
  };
}

Handler handleRenameIntegration(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    auto teamID = teamParam(w, r);
    if (!teamID || !identity::requireTeamOwner(w, r, *teamID)) return;
    auto id = int64Param(r, "integrationID");
    if (!id) {
      respond(w, 400, errResp("invalid integration id"));
      return;
    }
    std::string name;
    if (decodeJSON(r, [&](JsonIn& in) { in.field("name", name); })) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    name = std::string(trimSpace(name));
    if (name.empty()) {
      respond(w, 400, errResp("name is required"));
      return;
    }
    if (name.size() > kMaxNameBytes) {
      respond(w, 400, errResp("name is too long"));
      return;
    }
    try {
      if (pool->exec("UPDATE integrations SET name = $1 WHERE id = $2 AND team_id = $3", name, *id, *teamID) == 0) {
        respond(w, 404, errResp("not found"));
        return;
      }
      w.write(204, "");
    } catch (const std::exception& e) {
      if (db::isUniqueViolation(e)) {
        respond(w, 409, errResp(kNameTaken));
        return;
      }
      serverError(w, r, e);
    }
  };
}

Handler handleDeleteIntegration(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    auto teamID = teamParam(w, r);
    if (!teamID || !identity::requireTeamOwner(w, r, *teamID)) return;
    auto id = int64Param(r, "integrationID");
    if (!id) {
      respond(w, 400, errResp("invalid integration id"));
      return;
    }
    try {
      if (pool->exec("DELETE FROM integrations WHERE id = $1 AND team_id = $2", *id, *teamID) == 0) {
        respond(w, 404, errResp("not found"));
        return;
      }
      w.write(204, "");
    } catch (const std::exception& e) {
      serverError(w, r, e);
    }
  };
}

}  // namespace mirvak::alerts
