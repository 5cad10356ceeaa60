/*
 * Reads, checks, stores and shows a team's escalation ladder. A save decodes the body into plain
 * input structs, validates them while turning usernames into ids, and replaces the stored levels
 * in one transaction before answering with the reloaded policy. Reading goes through one joined
 * query whose flat rows are folded back into policies, levels and targets. The status view adds
 * live data to that policy: who is on call, which people a page can reach, and which incidents
 * wait at each level. Levels are tied to incidents by position, counted from 1, not by row id.
 */
#include "paging/policy.h"

#include <fmt/format.h>

#include <map>

#include "core/strings.h"
#include "core/time.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "paging/schedule.h"

namespace mirvak::paging {

namespace {

// A level as the PUT body gives it.
struct LevelInput {
  int64_t timeoutSeconds = 0;
  struct Target {
    std::string kind;
    std::optional<int64_t> userID;
    std::string username;
  };
  std::vector<Target> targets;
};

// The defaults matter: a body without "levels" leaves the list empty, passes validateLevels, and
// so clears the stored ladder.
struct PolicyInput {
  int64_t repeatCount = 0;
  std::string fallbackTopic;
  std::vector<LevelInput> levels;
};

// Reads a list of objects under key; each element is handed to fill.
void eachObject(JsonIn& in, std::string_view key, const std::function<void(JsonIn&)>& fill) {
  // A missing key and an explicit null both mean an empty list, so fill is not called. Any other
  // value that is not a list is a decode error.
  const json::value* v = in.find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) throw DecodeError(std::string(key) + ": not a list");
  for (const json::value& item : v->get_array()) {
    if (!item.is_object() && !item.is_null()) throw DecodeError(std::string(key) + ": not an object");
    JsonIn el(item, /*textRule=*/true);
    fill(el);
  }
}

PolicyInput decodePolicy(Request& r) {
  PolicyInput p;
  decodeBody(r, [&](JsonIn& in) {
    // "team_id" and the levels' "position" are ignored: the path names the
    // team and list order gives the positions.
    in.field("repeat_count", p.repeatCount);
    in.field("fallback_topic", p.fallbackTopic);
    eachObject(in, "levels", [&](JsonIn& lv) {
      LevelInput level;
      lv.field("timeout_seconds", level.timeoutSeconds);
      eachObject(lv, "targets", [&](JsonIn& t) {
        LevelInput::Target target;
        t.field("kind", target.kind);
        t.field("user_id", target.userID);
        t.field("username", target.username);
        level.targets.push_back(std::move(target));
      });
      p.levels.push_back(std::move(level));
    });
  });
  return p;
}

// Checks the levels in order, resolving usernames to ids; the first failing
// check refuses the request.
void validateLevels(db::querier& q, std::vector<LevelInput>& levels) {
  // Changes levels in place: after it returns, targets given by username carry a userID and an
  // empty username, and handleSetEscalation stores that id. n is counted from 0, so the message
  // about missing targets adds 1 to match the stored position.
  for (size_t n = 0; n < levels.size(); ++n) {
    LevelInput& level = levels[n];
    for (auto& t : level.targets) {
      if (t.username.empty()) continue;
      // Giving both username and user_id is refused, not settled in favour of one, since the two
      // could name different people.
      if (t.kind != "user" || t.userID) refuse(400, "username belongs on a user target, instead of user_id");
      auto row = q.queryRow("SELECT id FROM users WHERE username = $1", t.username);
      if (!row) refuse(400, "unknown user " + quote(t.username));
      t.userID = db::single<int64_t>(*row);
      t.username.clear();
    }
    // A level without "timeout_seconds" still holds the default 0 and is refused here along with
    // negative values. Usernames of the same level were resolved first, so an unknown user is
    // reported before a missing timeout.
    if (level.timeoutSeconds <= 0) refuse(400, "every level needs a timeout");
    if (level.targets.empty()) refuse(400, fmt::format("level {} has no targets", n + 1));
    // This second pass has to follow the username pass: a user target given by name has its userID
    // by now and passes the same test as one given by id.
    for (const auto& t : level.targets) {
      if (t.kind == "user") {
        if (!t.userID) refuse(400, "a user target needs a user_id");
      } else if (t.kind == "oncall") {
        if (t.userID) refuse(400, "an oncall target takes no user_id");
      } else {
        refuse(400, "target kind must be user or oncall");
      }
    }
  }
}

// A person named by a target, as the status view shows them.
struct PersonState {
  std::string username;
  bool reachable = false;
  std::string problem;
};

}  // namespace

// The argument is a position, not an index, so the first level is 1 and a value such as 0 gives
// nullptr. The pointer leads into levels and is invalid once that vector changes or the policy is
// destroyed.
const escalationLevel* escalationPolicy::levelAt(int64_t position) const {
  for (const auto& l : levels)
    if (l.position == position) return &l;
  return nullptr;
}

std::map<int64_t, escalationPolicy> loadEscalationPolicies(db::querier& q, const std::vector<int64_t>& teamIDs) {
  // Every policy with its levels and their targets in one round trip.
  static constexpr std::string_view sql =
      "SELECT p.team_id, p.repeat_count, p.fallback_topic, l.id, l.\"position\", l.timeout_seconds, t.kind, t.user_id "
      "FROM escalation_policies p LEFT JOIN escalation_levels l ON l.team_id = p.team_id "
      "LEFT JOIN escalation_targets t ON t.level_id = l.id "
      "WHERE p.team_id = ANY($1::bigint[]) ORDER BY p.team_id, l.\"position\", t.id";
  // The left joins repeat policy and level columns on every target row. A policy whose level 1 has
  // two targets and whose level 2 has one comes back as three rows, and the loop folds them into
  // one entry with two levels.
  std::map<int64_t, escalationPolicy> out;
  for (const db::Row& row : q.query(sql, teamIDs)) {
    db::Cols c(row);
    int64_t teamID = 0, repeatCount = 0;
    std::string fallbackTopic;
    std::optional<int64_t> id, position, timeoutSeconds;  // none: a policy without levels
    std::optional<std::string> kind;                      // none: a level without targets
    std::optional<int64_t> userID;
    c.into(teamID, repeatCount, fallbackTopic, id, position, timeoutSeconds, kind, userID);
    c.done();
    // added is true on the team's first row, so the policy's own columns are taken once and later
    // rows just extend its levels.
    auto [it, added] = out.try_emplace(teamID);
    escalationPolicy& p = it->second;
    if (added) {
      p.teamID = teamID;
      p.repeatCount = repeatCount;
      p.fallbackTopic = std::move(fallbackTopic);
    }
    // The policy has no levels and came back as a single row of nulls. Its entry stays in the map,
    // so callers can tell it from a team without a policy.
    if (!id) continue;
    // Comparing with the last level is enough because the query sorts by team and position, which
    // keeps a level's rows together. Positions 1, 1, 2 open level 1, add to it, then open level 2.
    // Without that order a level could be split into several entries.
    if (p.levels.empty() || p.levels.back().position != *position) {
      escalationLevel level;
      level.id = *id;
      level.position = *position;
      level.timeout = std::chrono::seconds(timeoutSeconds.value_or(0));
      p.levels.push_back(std::move(level));
    }
    // A null kind means the level has no targets; the level itself is kept with an empty list.
    if (kind) p.levels.back().targets.push_back({*kind, userID});
  }
  return out;
}

std::optional<escalationPolicy> loadEscalationPolicy(db::querier& q, int64_t teamID) {
  auto all = loadEscalationPolicies(q, {teamID});
  if (all.empty()) return std::nullopt;
  return std::move(all.begin()->second);
}

json::object escalationResponse(const std::optional<escalationPolicy>& policy, int64_t teamID) {
  json::object o;
  o["team_id"] = teamID;
  // Without a policy the answer keeps its full shape, with 0, an empty topic and an empty list, so
  // a client needs no separate case. escalationStatus relies on this for its starting view.
  o["repeat_count"] = policy ? policy->repeatCount : 0;
  o["fallback_topic"] = policy ? policy->fallbackTopic : "";
  json::array levels;
  if (policy) {
    for (const auto& l : policy->levels) {
      json::array targets;
      for (const auto& t : l.targets) {
        json::object to;
        to["kind"] = t.kind;
        if (t.userID) to["user_id"] = *t.userID;
        targets.emplace_back(std::move(to));
      }
      levels.emplace_back(json::object{
          {"position", l.position}, {"timeout_seconds", l.timeout.count()}, {"targets", std::move(targets)}});
    }
  }
  o["levels"] = std::move(levels);
  return o;
}

json::object escalationStatus(db::querier& q, int64_t teamID, const std::optional<escalationPolicy>& policy) {
  json::object view = escalationResponse(std::nullopt, teamID);
  if (policy) {
    view["repeat_count"] = policy->repeatCount;
    view["fallback_topic"] = policy->fallbackTopic;
  }
  // With no levels the view ends here, with empty "levels" and no last escalation, even if the
  // team has escalated in the past.
  if (!policy || !policy->configured()) return view;

  // Looked up once, so every oncall target in the view refers to the same person.
  const std::optional<int64_t> onCall = currentOnCall(q, teamID);

  // Snoozed incidents count as waiting: they still sit at their level.
  std::map<int64_t, json::array> waiting;
  for (const db::Row& row : q.query("SELECT id, escalation_level FROM incidents WHERE team_id = $1 "
                                    "AND resolved_at IS NULL AND archived_at IS NULL AND status = 'triggered' "
                                    "AND escalation_level > 0 ORDER BY id",
                                    teamID)) {
    db::Cols c(row);
    int64_t incidentID = 0, level = 0;
    c.into(incidentID, level);
    c.done();
    // Keyed by the incident's escalation_level, which is matched against level positions below.
    // Ids within a level come out ascending because the query sorts them.
    waiting[level].emplace_back(incidentID);
  }

  std::map<int64_t, PersonState> people;  // read once per view
  // Caches by user id, so somebody on several levels costs one query. The returned reference stays
  // good while more people are added, because std::map does not move its elements.
  auto person = [&](int64_t userID) -> const PersonState& {
    auto it = people.find(userID);
    if (it != people.end()) return it->second;
    PersonState s;
    auto row = q.queryRow("SELECT username, ntfy_topic, disabled_at FROM users WHERE id = $1", userID);
    if (!row) {
      s.problem = "account not found";
    } else {
      db::Cols c(*row);
      std::optional<std::string> topic;
      std::optional<int64_t> disabledAt;
      c.into(s.username, topic, disabledAt);
      c.done();
      // Checked before the topic: a disabled account is unreachable even if it still has one. A
      // null topic and an empty one are treated alike.
      if (disabledAt) {
        s.problem = "account is disabled";
      } else if (!topic.value_or("").empty()) {
        s.reachable = true;
      } else {
        s.problem = "has no ntfy topic";
      }
    }
    return people.emplace(userID, std::move(s)).first->second;
  };

  json::array levels;
  for (const auto& l : policy->levels) {
    json::array targets;
    bool anyReachable = false;
    for (const auto& t : l.targets) {
      json::object tv;
      tv["kind"] = t.kind;
      // An oncall target gets no user_id here; the person it resolves to shows through username.
      if (t.kind == "user" && t.userID) tv["user_id"] = *t.userID;
      const std::optional<int64_t> who = t.kind == "oncall" ? onCall : t.userID;
      PersonState s;
      if (!who) {
        s.problem = "nobody is on call today";
      } else {
        s = person(*who);
      }
      if (!s.username.empty()) tv["username"] = s.username;
      tv["reachable"] = s.reachable;
      if (!s.problem.empty()) tv["problem"] = s.problem;
      anyReachable = anyReachable || s.reachable;
      targets.emplace_back(std::move(tv));
    }
    // count guards the lookup because operator[] would insert an empty entry for a level nobody
    // waits at.
    json::array ids = waiting.count(l.position) ? waiting[l.position] : json::array{};
    std::string_view status = "unreachable";
    // One reachable target is enough. Level 2 with a waiting incident is "escalating", while level
    // 1 with one stays "ready", as an incident there has not moved up the ladder. With nobody
    // reachable the level is "unreachable" whether or not incidents wait.
    if (anyReachable) status = (l.position > 1 && !ids.empty()) ? "escalating" : "ready";
    levels.emplace_back(json::object{{"position", l.position},
                                     {"timeout_seconds", l.timeout.count()},
                                     {"targets", std::move(targets)},
                                     {"status", status},
                                     {"waiting", std::move(ids)}});
  }
  view["levels"] = std::move(levels);

  // Unlike the waiting list, this includes resolved and archived incidents. Events with the same
  // created_at are decided by the higher event id.
  auto last = q.queryRow(
      "SELECT e.created_at, e.incident_id FROM incident_events e JOIN incidents i ON i.id = e.incident_id "
      "WHERE i.team_id = $1 AND e.type = 'escalated' ORDER BY e.created_at DESC, e.id DESC LIMIT 1",
      teamID);
  if (last) {
    db::Cols c(*last);
    int64_t at = 0, incidentID = 0;
    c.into(at, incidentID);
    c.done();
    view["last_escalated_at"] = rfc3339(at);
    view["last_escalated_incident_id"] = incidentID;
  }
  return view;
}

Handler handleGetEscalation(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamMember(r, teamID);
    const auto policy = loadEscalationPolicy(*pool, teamID);
    respond(w, 200, escalationStatus(*pool, teamID, policy));
  };
}

Handler handleSetEscalation(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t teamID = teamIDParam(r);
    identity::requireTeamOwner(r, teamID);
    PolicyInput in = decodePolicy(r);
    if (in.repeatCount < 0 || in.repeatCount > 10) refuse(400, "repeat_count must be between 0 and 10");
    // Runs before the transaction opens, so a refused body writes nothing. The target inserts
    // below depend on the user ids it fills in.
    validateLevels(*pool, in.levels);

    // One transaction: a refused save leaves the previous ladder whole, and
    // the engine sees either ladder, never a mix.
    db::Tx tx(*pool, r.cancel);
    // An administrator naming a team that does not exist.
    refuseOnMissingReference(404, "not found", [&] {
      return tx.exec(
          "INSERT INTO escalation_policies (team_id, repeat_count, fallback_topic, updated_at) "
          "VALUES ($1, $2, $3, $4) ON CONFLICT (team_id) DO UPDATE SET repeat_count = "
          "EXCLUDED.repeat_count, fallback_topic = EXCLUDED.fallback_topic, updated_at = EXCLUDED.updated_at",
          teamID, in.repeatCount, in.fallbackTopic, nowUnix());
    });
    // The ladder is rebuilt, not merged, so level ids do not survive a save. When the body has no
    // levels, nothing is inserted afterwards and the policy row remains, unconfigured.
    tx.exec("DELETE FROM escalation_levels WHERE team_id = $1", teamID);
    for (size_t n = 0; n < in.levels.size(); ++n) {
      const int64_t levelID = db::single<int64_t>(
          db::expectRow(tx.queryRow("INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) "
                                    "VALUES ($1, $2, $3) RETURNING id",
                                    teamID, static_cast<int64_t>(n + 1), in.levels[n].timeoutSeconds),
                        "insert escalation level"));
      for (const auto& t : in.levels[n].targets) {
        // A user id naming nobody; any other failure is the database's.
        refuseOnMissingReference(400, "unknown user in targets", [&] {
          return tx.exec("INSERT INTO escalation_targets (level_id, kind, user_id) VALUES ($1, $2, $3)", levelID,
                         t.kind, t.userID);
        });
      }
    }
    tx.commit();
    // The reload uses the pool, not the transaction, so it has to come after the commit; before
    // it, another connection would not see the new ladder.
    respond(w, 200, escalationResponse(loadEscalationPolicy(*pool, teamID), teamID));
  };
}

}  // namespace mirvak::paging
