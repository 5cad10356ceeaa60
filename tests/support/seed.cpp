/*
 * Each builder runs plain INSERTs through the caller's querier and returns what later calls need:
 * a row id, or the plain text of a key. Ids chain the calls together, so a team and a user come
 * before their membership, and an incident and an alert before the link between them. Keys and
 * session tokens are generated here and stored only as hashes, which makes the returned text the
 * sole copy. No transaction is opened, so builders with several statements are atomic only if the
 * caller's querier is.
 */
#include "support/seed.h"

#include <atomic>

#include "core/time.h"
#include "core/token.h"

namespace mirvak::test::seed {

int64_t user(db::querier& q, const std::string& name, const UserSpec& spec) {
  return q
      .queryRow(
          "INSERT INTO users (username, email, password_hash, is_admin, disabled_at, ntfy_topic) "
          "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
          name, spec.email.empty() ? name + "@example.test" : spec.email, spec.passwordHash, spec.admin,
          spec.disabled ? std::optional<int64_t>(nowUnix() - 10) : std::nullopt, spec.ntfyTopic)
      ->i64(0);
}

Keyed person(db::querier& q, const std::string& name, const UserSpec& spec) {
  Keyed p{user(q, name, spec), ""};
  p.key = apiKey(q, p.id);
  return p;
}

// Only the hash reaches the table, so the key can't be read back later and the caller has to keep
// it. Without expiresAt the column is NULL.
std::string apiKey(db::querier& q, int64_t userID, std::optional<int64_t> expiresAt) {
  std::string key = randomToken();
  q.exec("INSERT INTO api_keys (user_id, key_hash, name, expires_at) VALUES ($1, $2, 'test', $3)", userID,
         hashToken(key), expiresAt);
  return key;
}

// Creation and last use share one timestamp, the current time, while both expiry times are stored
// as given. Passing an expiresAt before now therefore yields a session that has already expired.
std::string session(db::querier& q, int64_t userID, int64_t expiresAt, std::optional<int64_t> maxExpiresAt) {
  std::string token = randomToken();
  const int64_t now = nowUnix();
  q.exec(
      "INSERT INTO sessions (token_hash, user_id, created_at, last_seen_at, expires_at, "
      "max_expires_at, user_agent) VALUES ($1, $2, $3, $3, $4, $5, '')",
      hashToken(token), userID, now, expiresAt, maxExpiresAt);
  return token;
}

int64_t team(db::querier& q, const std::string& name) {
  return q.queryRow("INSERT INTO teams (name) VALUES ($1) RETURNING id", name)->i64(0);
}

void member(db::querier& q, int64_t teamID, int64_t userID, const std::string& role, const std::string& source) {
  q.exec("INSERT INTO team_members (team_id, user_id, role, source) VALUES ($1, $2, $3, $4)", teamID, userID, role,
         source);
}

std::string roleOf(db::querier& q, int64_t teamID, int64_t userID) {
  auto row = q.queryRow("SELECT role FROM team_members WHERE team_id = $1 AND user_id = $2", teamID, userID);
  return row ? row->text(0) : "";
}

// Team id 0 stands for no team: the scope becomes "instance" and team_id NULL. Any other id gives
// scope "team" with that id.
Keyed serviceAccount(db::querier& q, const std::string& name, int64_t teamID) {
  Keyed sa;
  sa.id = q.queryRow(
               "INSERT INTO service_accounts (name, scope, team_id) VALUES ($1, $2, $3) "
               "RETURNING id",
               name, teamID ? "team" : "instance", teamID ? std::optional<int64_t>(teamID) : std::nullopt)
              ->i64(0);
  // The prefix is part of the key, so the hash covers it too; hashing the random part alone would
  // give a value that doesn't match.
  sa.key = "sa_" + randomToken();
  q.exec(
      "INSERT INTO service_account_keys (service_account_id, key_hash, name) "
      "VALUES ($1, $2, 'test')",
      sa.id, hashToken(sa.key));
  return sa;
}

std::string integration(db::querier& q, int64_t teamID, const std::string& name) {
  std::string key = randomToken();
  q.exec(
      "INSERT INTO integrations (team_id, kind, name, key_hash) "
      "VALUES ($1, 'alertmanager', $2, $3)",
      teamID, name, hashToken(key));
  return key;
}

void onCall(db::querier& q, int64_t teamID, int64_t userID, const std::string& date) {
  q.exec("INSERT INTO schedule_entries (team_id, user_id, date) VALUES ($1, $2, $3)", teamID, userID, date);
}

// The shift is stored twice, as text in whole hours and as seconds: 43200 gives "12h" and 43200.
// Pass multiples of 3600 so that the two agree. The order of users is kept in the array, and
// created_at is 0.
void rotation(db::querier& q, int64_t teamID, const std::vector<int64_t>& users, const std::string& start,
              int64_t shiftSeconds, const std::string& zone) {
  q.exec(
      "INSERT INTO rotations (team_id, name, user_ids, shift, shift_seconds, start_local, time_zone, created_at) "
      "VALUES ($1, 'primary', $2::bigint[], $3, $4, $5, $6, 0)",
      teamID, users, std::to_string(shiftSeconds / 3600) + "h", shiftSeconds, start, zone);
}

json::object textObject(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Without a group key, a process-wide counter supplies "g-1", "g-2" and so on. It is atomic, so
// threads seeding at once get different keys. A key set by the caller is used as it is, and the
// counter doesn't advance.
int64_t incident(db::querier& q, int64_t teamID, const IncidentRow& in) {
  static std::atomic<int64_t> groupSeq{0};
  const std::string key = in.groupKey.value_or("g-" + std::to_string(++groupSeq));
  return q
      .queryRow(
          "INSERT INTO incidents (team_id, group_key, title, group_labels, status, severity, "
          "triggered_at, acknowledged_by, acknowledged_at, assigned_to, snoozed_until, "
          "resolved_at, resolution_source, archived_at, escalation_level, escalation_level_at, "
          "signature, acknowledged_by_service_account_id) VALUES ($1, $2, $3, $4::jsonb, $5, $6, "
          "$7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) RETURNING id",
          teamID, key, in.title, json::value(textObject(in.groupLabels)), in.status, in.severity, in.triggeredAt,
          in.acknowledgedBy, in.acknowledgedAt, in.assignedTo, in.snoozedUntil, in.resolvedAt, in.resolutionSource,
          in.archivedAt, in.escalationLevel, in.escalationLevelAt, in.signature, in.acknowledgedByServiceAccount)
      ->i64(0);
}

// Takes the row by value, so the caller's copy keeps its status. The status is always overwritten,
// but a resolution time or source already set is kept. With the default trigger time 1772359200,
// the incident is resolved at 1772359800.
int64_t resolvedIncident(db::querier& q, int64_t teamID, IncidentRow in) {
  in.status = "resolved";
  if (!in.resolvedAt) in.resolvedAt = in.triggeredAt + 600;
  if (!in.resolutionSource) in.resolutionSource = "manual";
  return incident(q, teamID, in);
}

// The start defaults to 60 seconds before receipt, so a test that changes only receivedAt moves
// both times together.
int64_t alert(db::querier& q, int64_t teamID, const AlertRow& a) {
  return q
      .queryRow(
          "INSERT INTO alerts (team_id, fingerprint, name, status, labels, starts_at, "
          "received_at, archived_at, ends_at, generator_url, annotations, resolution_source) "
          "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8, $9, $10, $11::jsonb, $12) RETURNING id",
          teamID, a.fingerprint, a.name, a.status, json::value(textObject(a.labels)),
          a.startsAt.value_or(a.receivedAt - 60), a.receivedAt, a.archivedAt, a.endsAt, a.generatorURL,
          json::value(textObject(a.annotations)), a.resolutionSource)
      ->i64(0);
}

void link(db::querier& q, int64_t incidentID, int64_t alertID) {
  q.exec("INSERT INTO incident_alerts (incident_id, alert_id) VALUES ($1, $2)", incidentID, alertID);
}

// Positions count from 1: timeouts {300, 600} give level 1 with 300 seconds and level 2 with 600.
// The levels get no targets, and an empty list leaves a policy without levels.
void ladder(db::querier& q, int64_t teamID, const std::vector<int64_t>& timeouts) {
  q.exec("INSERT INTO escalation_policies (team_id) VALUES ($1)", teamID);
  for (size_t i = 0; i < timeouts.size(); ++i)
    q.exec("INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) VALUES ($1, $2, $3)", teamID,
           static_cast<int64_t>(i + 1), timeouts[i]);
}

int64_t event(db::querier& q, int64_t incidentID, const std::string& type, std::optional<int64_t> userID,
              std::optional<std::string> detail, int64_t createdAt) {
  return q
      .queryRow(
          "INSERT INTO incident_events (incident_id, type, user_id, detail, created_at) "
          "VALUES ($1, $2, $3, $4, $5) RETURNING id",
          incidentID, type, userID, detail, createdAt)
      ->i64(0);
}

}  // namespace mirvak::test::seed
