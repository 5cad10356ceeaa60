/*
 * These handlers let a team list, create, change and delete its dead-man switches. A switch's
 * status is not stored: deadmanStatuses works it out on each read from the heartbeats and incident
 * history, through the same functions the sweep uses. Create and update both take their body
 * through readDeadmanSwitchRequest, so they store the same normalised values. The handlers'
 * statements are bound to the team id, which together with the transaction comes from the identity
 * helpers.
 */
#include "maintenance/deadman_api.h"

#include <algorithm>
#include <map>

#include "core/strings.h"
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/team_action.h"
#include "maintenance/deadman.h"

namespace mirvak::maintenance {

namespace {

// Counted in bytes, not characters: a name of two-byte UTF-8 letters may hold 50 of them.
constexpr size_t kMaxNameBytes = 100;
constexpr std::string_view kNameTaken = "a switch with that name already exists in this team";

json::value optTime(const std::optional<int64_t>& t) {
  if (!t) return nullptr;
  return json::value(rfc3339(*t));
}
json::value optID(const std::optional<int64_t>& id) {
  if (!id) return nullptr;
  return json::value(*id);
}

// A switch as answered before any heartbeat is read.
deadmanSwitchStatus dormant(int64_t id, const deadmanSwitchRequest& in) {
  // Status, times, open incident and sources keep their defaults, so the switch reads "dormant"
  // until deadmanStatuses finds a heartbeat for it.
  deadmanSwitchStatus s;
  s.id = id;
  s.name = in.name;
  s.matcher = in.matcher;
  s.timeoutSeconds = in.timeoutSeconds;
  s.severity = in.severity;
  return s;
}

constexpr identity::TeamItem kSwitchItem{"switchID", "invalid switch id"};

}  // namespace

// last_heartbeat_at is never null here, unlike on a switch, because a source exists only through a
// heartbeat that was received.
json::object deadmanSource::toJSON() const {
  return {{"fingerprint", fingerprint},
          {"labels", incidents::labelsToJSON(labels)},
          {"status", status},
          {"last_heartbeat_at", rfc3339(lastHeartbeatAt)},
          {"last_triggered_at", optTime(lastTriggeredAt)},
          {"incident_id", optID(incidentID)}};
}

json::object deadmanSwitchStatus::toJSON() const {
  json::array src;
  for (const auto& s : sources) src.emplace_back(s.toJSON());
  return {{"id", id},
          {"name", name},
          {"matcher", matcher},
          {"timeout_seconds", timeoutSeconds},
          {"severity", severity},
          {"status", status},
          {"last_heartbeat_at", optTime(lastHeartbeatAt)},
          {"last_triggered_at", optTime(lastTriggeredAt)},
          {"open_incident_id", optID(openIncidentID)},
          {"sources", std::move(src)}};
}

std::vector<deadmanSwitchStatus> deadmanStatuses(db::querier& q, int64_t teamID, const incidents::deadmanSet& switches,
                                                 int64_t now) {
  std::vector<deadmanSwitchStatus> out;
  // Spares both queries for a team without switches.
  if (switches.empty()) return out;
  const auto heartbeats = incidents::deadmanAlerts(q, teamID, switches);
  const auto history = deadmanHistories(q, teamID);
  // The pointers refer into `heartbeats`, which must stay unchanged and alive while this map is
  // used.
  std::map<int64_t, std::vector<const incidents::deadmanAlert*>> bySwitch;
  for (const auto& hb : heartbeats) bySwitch[hb.sw.ID].push_back(&hb);

  for (const auto& sw : switches.switches) {
    deadmanSwitchStatus s = dormant(sw.ID, {sw.Name, sw.Matcher.config(), sw.timeoutSeconds, sw.Severity});
    // A switch without heartbeats gets an empty list from operator[], so the loop is skipped and
    // it stays dormant.
    for (const incidents::deadmanAlert* hb : bySwitch[sw.ID]) {
      deadmanSource src;
      src.fingerprint = hb->fingerprint;
      src.labels = hb->labels;
      src.status = hb->dead(now) ? "dead" : "healthy";
      src.lastHeartbeatAt = hb->receivedAt;
      if (auto h = history.find(hb->groupKey()); h != history.end()) {
        src.lastTriggeredAt = h->second.latestTriggeredAt;
        // The history uses 0 for "no open incident"; it is left unset here so that the answer
        // carries null. The last trigger time is still shown for a source whose incidents are all
        // resolved.
        if (h->second.openIncidentID != 0) src.incidentID = h->second.openIncidentID;
      }
      // The switch takes the newest time over its sources: triggers at 500, none and 900 give 900.
      // The heartbeat time and the open incident id below are folded the same way.
      if (src.lastTriggeredAt && (!s.lastTriggeredAt || *src.lastTriggeredAt > *s.lastTriggeredAt))
        s.lastTriggeredAt = src.lastTriggeredAt;
      if (!s.lastHeartbeatAt || src.lastHeartbeatAt > *s.lastHeartbeatAt) s.lastHeartbeatAt = src.lastHeartbeatAt;
      if (src.incidentID && (!s.openIncidentID || *src.incidentID > *s.openIncidentID))
        s.openIncidentID = src.incidentID;
      // One dead source makes the whole switch dead, whatever the order: healthy only replaces
      // dormant, so dead followed by healthy stays dead.
      if (src.status == "dead") s.status = "dead";
      else if (s.status == "dormant") s.status = "healthy";
      s.sources.push_back(std::move(src));
    }
    // Dead sources come first; the fingerprint settles the rest, so the order does not depend on
    // how the rows were read.
    std::sort(s.sources.begin(), s.sources.end(), [](const deadmanSource& a, const deadmanSource& b) {
      const bool ad = a.status == "dead", bd = b.status == "dead";
      if (ad != bd) return ad;
      return a.fingerprint < b.fingerprint;
    });
    out.push_back(std::move(s));
  }
  return out;
}

deadmanSwitchRequest readDeadmanSwitchRequest(Request& r) {
  deadmanSwitchRequest in;
  std::string matcher;
  decodeBody(r, [&](JsonIn& j) {
    j.field("name", in.name);
    j.field("matcher", matcher);
    j.field("timeout_seconds", in.timeoutSeconds);
    j.field("severity", in.severity);
  });
  matcher = std::string(trimSpace(matcher));
  in.name = std::string(trimSpace(in.name));
  // Severity may be left out and then counts as critical, so the default must be set before the
  // check below.
  if (in.severity.empty()) in.severity = "critical";
  if (in.severity != "critical" && in.severity != "error" && in.severity != "warning" && in.severity != "info")
    refuse(400, "severity must be critical, error, warning or info");
  // A missing timeout_seconds keeps its initial 0 and is refused here too.
  if (in.timeoutSeconds <= 0) refuse(400, "timeout_seconds must be positive");
  // Tested on the whole text before parsing, so a ; inside a label value is refused as well.
  if (matcher.find(';') != std::string::npos)
    refuse(400, "one matcher per switch: add another switch instead of separating with ;");
  incidents::MatcherParse p = incidents::parseDeadmanMatcher(matcher);
  if (!p.matcher)
    refuse(400,
           "unusable matcher (" + p.error + "): each must name an alertname, as in alertname=Watchdog,cluster=prod");
  // The parsed matcher's own text is kept, not what the client typed, so the answer can differ
  // from the body sent.
  in.matcher = p.matcher->config();
  if (in.name.empty()) in.name = in.matcher;
  // Checked after the default, so a matcher of 120 bytes sent without a name is refused here and
  // needs a shorter name of its own.
  if (in.name.size() > kMaxNameBytes) refuse(400, "name is too long");
  return in;
}

Handler handleListTeamDeadman(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::member, [](Request&, Response& w, identity::TeamAction& a) {
    const auto set = incidents::deadmanSetForTeam(*a.tx, a.teamID);
    json::array out;
    for (const auto& s : deadmanStatuses(*a.tx, a.teamID, set, nowUnix())) out.emplace_back(s.toJSON());
    respond(w, 200, out);
  });
}

// The new switch is answered as dormant without looking for heartbeats, even if some already
// match. Only the insert runs inside conflictOnDuplicate, so kNameTaken cannot be given for a
// failure elsewhere.
Handler handleCreateTeamDeadman(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    const deadmanSwitchRequest in = readDeadmanSwitchRequest(r);
    const int64_t id = conflictOnDuplicate(kNameTaken, [&] {
      return db::Cols(db::expectRow(a.tx->queryRow("INSERT INTO deadman_switches (team_id, name, matcher, "
                                                   "timeout_seconds, severity) VALUES ($1, $2, $3, $4, $5) "
                                                   "RETURNING id",
                                                   a.teamID, in.name, in.matcher, in.timeoutSeconds, in.severity),
                                    "insert dead-man switch"))
          .i64();
    });
    // Matching heartbeats show from the next read on.
    respond(w, 201, dormant(id, in).toJSON());
  });
}

// An update replaces all four settings, it does not merge: a body without severity sets critical,
// and one without a name renames the switch to its matcher.
Handler handleUpdateTeamDeadman(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(
      pool, identity::TeamAccess::owner, kSwitchItem, [](Request& r, Response& w, identity::TeamAction& a) {
        const deadmanSwitchRequest in = readDeadmanSwitchRequest(r);
        const int64_t changed = conflictOnDuplicate(kNameTaken, [&] {
          return a.tx->exec(
              "UPDATE deadman_switches SET name = $1, matcher = $2, timeout_seconds = $3, severity = $4 "
              "WHERE id = $5 AND team_id = $6",
              in.name, in.matcher, in.timeoutSeconds, in.severity, a.itemID, a.teamID);
        });
        // The WHERE clause includes the team, so another team's switch is answered exactly like
        // one that does not exist.
        if (changed == 0) refuse(404, "switch not found");
        // Read back in the same transaction, which sees its own update, so the status answered
        // already follows the new matcher and timeout.
        const auto set = incidents::deadmanSetForTeam(*a.tx, a.teamID);
        for (const auto& s : deadmanStatuses(*a.tx, a.teamID, set, nowUnix())) {
          if (s.id == a.itemID) return respond(w, 200, s.toJSON());
        }
        // The update holds the row until the commit: it cannot be gone.
        throw BrokenInvariant("dead-man switch " + std::to_string(a.itemID) + " missing after its update");
      });
}

// The team id in the condition keeps an owner from deleting another team's switch by its id; that
// case is answered as not found.
Handler handleDeleteTeamDeadman(std::shared_ptr<db::Pool> pool) {
  return identity::teamItemDelete(pool, kSwitchItem, "DELETE FROM deadman_switches WHERE id = $1 AND team_id = $2",
                                  "switch not found");
}

}  // namespace mirvak::maintenance
