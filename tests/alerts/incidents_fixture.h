#pragma once
// Incidents, alerts and timeline events written straight into a fresh
// database, and the API driven through the real router with real keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest_fixture.h"

namespace mirvak::test {

using Header = std::pair<std::string, std::string>;

// An incident row; unset columns keep the table's defaults or NULL.
struct IncidentRow {
  std::string title = "HighLoad";
  std::string status = "triggered";
  int64_t triggeredAt = kT0;
  std::map<std::string, std::string> groupLabels = {{"alertname", "HighLoad"}};
  std::optional<std::string> severity{};
  std::optional<int64_t> acknowledgedBy{};
  std::optional<int64_t> acknowledgedAt{};
  std::optional<int64_t> assignedTo{};
  std::optional<int64_t> snoozedUntil{};
  std::optional<int64_t> resolvedAt{};
  std::optional<std::string> resolutionSource{};
  std::optional<int64_t> archivedAt{};
  int64_t escalationLevel = 0;
  std::optional<int64_t> escalationLevelAt{};
  std::string signature = "HighLoad|";
  std::optional<std::string> groupKey{};  // defaults to a unique key
};

struct AlertRow {
  std::string fingerprint{};
  std::string name = "HighLoad";
  std::string status = "firing";
  int64_t receivedAt = kT0;
  std::optional<int64_t> archivedAt{};
  std::map<std::string, std::string> labels = {{"alertname", "HighLoad"}};
};

class IncidentsTest : public IngestTest {
 protected:
  int64_t incident(int64_t teamID, const IncidentRow& in) {
    const std::string key = in.groupKey.value_or("g-" + std::to_string(++groupSeq_));
    return db
        ->queryRow(
            "INSERT INTO incidents (team_id, group_key, title, group_labels, status, severity, triggered_at, "
            "acknowledged_by, acknowledged_at, assigned_to, snoozed_until, resolved_at, resolution_source, "
            "archived_at, escalation_level, escalation_level_at, signature) "
            "VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) "
            "RETURNING id",
            teamID, key, in.title, json::value(textObject(in.groupLabels)), in.status, in.severity, in.triggeredAt,
            in.acknowledgedBy, in.acknowledgedAt, in.assignedTo, in.snoozedUntil, in.resolvedAt,
            in.resolutionSource, in.archivedAt, in.escalationLevel, in.escalationLevelAt, in.signature)
        ->i64(0);
  }
  // A resolved incident, the usual shape of history.
  int64_t resolvedIncident(int64_t teamID, IncidentRow in) {
    in.status = "resolved";
    if (!in.resolvedAt) in.resolvedAt = in.triggeredAt + 600;
    if (!in.resolutionSource) in.resolutionSource = "manual";
    return incident(teamID, in);
  }

  int64_t alert(int64_t teamID, const AlertRow& a) {
    return db
        ->queryRow(
            "INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, received_at, archived_at) "
            "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8) RETURNING id",
            teamID, a.fingerprint, a.name, a.status, json::value(textObject(a.labels)), a.receivedAt - 60,
            a.receivedAt, a.archivedAt)
        ->i64(0);
  }
  void link(int64_t incidentID, int64_t alertID) {
    db->exec("INSERT INTO incident_alerts (incident_id, alert_id) VALUES ($1, $2)", incidentID, alertID);
  }

  int64_t event(int64_t incidentID, const std::string& type, std::optional<int64_t> userID = std::nullopt,
                std::optional<std::string> detail = std::nullopt, int64_t createdAt = kT0) {
    return db
        ->queryRow(
            "INSERT INTO incident_events (incident_id, type, user_id, detail, created_at) "
            "VALUES ($1, $2, $3, $4, $5) RETURNING id",
            incidentID, type, userID, detail, createdAt)
        ->i64(0);
  }

  // A service account with one key (team 0: instance scope); returns the
  // Bearer header and sets id.
  Header serviceAccount(const std::string& name, int64_t teamID, int64_t* id = nullptr) {
    const int64_t said = db->queryRow(
                               "INSERT INTO service_accounts (name, scope, team_id) VALUES ($1, $2, $3) RETURNING id",
                               name, teamID ? "team" : "instance",
                               teamID ? std::optional<int64_t>(teamID) : std::nullopt)
                             ->i64(0);
    const std::string key = "sa_" + randomToken();
    db->exec("INSERT INTO service_account_keys (service_account_id, key_hash, name) VALUES ($1, $2, 'test')", said,
             hashToken(key));
    if (id) *id = said;
    return {"Authorization", "Bearer " + key};
  }

  Response get(const std::string& target, const Header& who) { return call(router, "GET", target, "", {who}); }
  Response post(const std::string& target, const Header& who, const std::string& body = "") {
    return call(router, "POST", target, body, {who});
  }
  Response del(const std::string& target, const Header& who) { return call(router, "DELETE", target, "", {who}); }

  static json::value parsed(const Response& w) { return json::parse(w.body); }
  static std::string errorOf(const Response& w) {
    auto v = json::parse(w.body);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").as_string());
  }
  // The texts of one key of every object in a JSON array answer.
  static std::vector<std::string> column(const Response& w, const std::string& key) {
    std::vector<std::string> out;
    const json::value list = json::parse(w.body);
    for (const auto& v : list.as_array()) {
      const auto& f = v.at(key);
      out.push_back(f.is_string() ? std::string(f.as_string()) : json::serialize(f));
    }
    return out;
  }
  static std::vector<std::string> keysOf(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
  }

 private:
  int groupSeq_ = 0;
};

}  // namespace mirvak::test
