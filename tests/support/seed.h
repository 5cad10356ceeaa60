#pragma once
// Rows written straight into a test database: the people, teams, keys and
// history a test needs before it calls the server. Every builder takes the
// querier it writes through (the test pool, or a transaction).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/db.h"

namespace mirvak::test::seed {

// A fixed instant for history rows: 2026-03-01T10:00:00Z.
inline constexpr int64_t kT0 = 1772359200;

// A row together with the Bearer key that authenticates as it.
struct Keyed {
  int64_t id = 0;
  std::string key;
};

struct UserSpec {
  bool admin = false;
  std::optional<std::string> passwordHash{};
  bool disabled = false;
  std::optional<std::string> ntfyTopic{};
  std::string email{};  // "" gives "<name>@example.test"
};

int64_t user(db::querier& q, const std::string& name, const UserSpec& spec = {});
// A person with one API key.
Keyed person(db::querier& q, const std::string& name, const UserSpec& spec = {});
// A personal API key of the user; returns the key text.
std::string apiKey(db::querier& q, int64_t userID, std::optional<int64_t> expiresAt = std::nullopt);
// A session row of the user; returns the cookie value.
std::string session(db::querier& q, int64_t userID, int64_t expiresAt,
                    std::optional<int64_t> maxExpiresAt = std::nullopt);

int64_t team(db::querier& q, const std::string& name);
void member(db::querier& q, int64_t teamID, int64_t userID, const std::string& role = "member",
            const std::string& source = "manual");
// The role of the membership, "" when there is none.
std::string roleOf(db::querier& q, int64_t teamID, int64_t userID);

// A service account with one key; teamID 0 gives instance scope.
Keyed serviceAccount(db::querier& q, const std::string& name, int64_t teamID = 0);

// An Alertmanager integration of the team; returns its key.
std::string integration(db::querier& q, int64_t teamID, const std::string& name = "prometheus");

// The user on call for the team on a day ("YYYY-MM-DD").
void onCall(db::querier& q, int64_t teamID, int64_t userID, const std::string& date);
// A rotation of the team written directly (the routes have their own tests):
// users take turns in shifts of shiftSeconds from the local start in zone.
void rotation(db::querier& q, int64_t teamID, const std::vector<int64_t>& users, const std::string& start,
              int64_t shiftSeconds, const std::string& zone = "UTC");

json::object textObject(const std::map<std::string, std::string>& m);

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
  std::optional<std::string> groupKey{};  // defaults to a key no other row has
  std::optional<int64_t> acknowledgedByServiceAccount{};
};
int64_t incident(db::querier& q, int64_t teamID, const IncidentRow& in = {});
// A resolved incident (resolved ten minutes after it triggered, by hand
// unless said otherwise): the usual shape of history.
int64_t resolvedIncident(db::querier& q, int64_t teamID, IncidentRow in = {});

struct AlertRow {
  std::string fingerprint{};
  std::string name = "HighLoad";
  std::string status = "firing";
  int64_t receivedAt = kT0;
  std::optional<int64_t> archivedAt{};
  std::map<std::string, std::string> labels = {{"alertname", "HighLoad"}};
  std::optional<int64_t> startsAt{};  // a minute before receivedAt when absent
  std::optional<int64_t> endsAt{};
  std::string generatorURL{};
  std::map<std::string, std::string> annotations{};
  std::optional<std::string> resolutionSource{};
};
int64_t alert(db::querier& q, int64_t teamID, const AlertRow& a = {});
void link(db::querier& q, int64_t incidentID, int64_t alertID);
// An escalation policy of the team with one level per timeout (in seconds),
// first level first.
void ladder(db::querier& q, int64_t teamID, const std::vector<int64_t>& timeouts);
int64_t event(db::querier& q, int64_t incidentID, const std::string& type, std::optional<int64_t> userID = std::nullopt,
              std::optional<std::string> detail = std::nullopt, int64_t createdAt = kT0);

// The first column of the statement's one row, as a number: a count.
template <class... A>
int64_t count(db::querier& q, std::string_view sql, const A&... a) {
  return q.queryRow(sql, a...)->i64(0);
}

}  // namespace mirvak::test::seed
