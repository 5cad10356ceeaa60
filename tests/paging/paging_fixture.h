/*
 * Gives paging tests a quick way to set up rows and two ways to look at the result. Writers such
 * as person, incident and ladder go straight to the tables through db, while api and ack send a
 * request through the handler that the constructor builds from pagingRoutes. Both sides share one
 * database, so rows written directly are what the next request works on. Readers such as outbox
 * and details then turn stored rows into short strings that a test can compare as a whole. The
 * settings in nc are defaults that a test may copy and change.
 */
#pragma once
// A fresh database with people, teams, incidents, ladders and outbox rows
// built directly, the paging routes behind the real guards, and an ntfy
// stand-in the notifier publishes to.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "alerts/ingest_fixture.h"
#include "http/router.h"
#include "identity/caller.h"
#include "paging/ack.h"
#include "paging/escalation.h"
#include "paging/notifier.h"
#include "paging/policy.h"
#include "support/ntfy_standin.h"
#include "support/seed.h"

namespace mirvak::test {

class PagingTest : public IngestTest {
 protected:
  PagingTest() {
    // Non-empty, because an empty BaseURL turns paging off. Names under .invalid do not resolve,
    // so a test that really publishes must set a reachable address.
    nc.BaseURL = "http://ntfy.invalid";
    // Without a fallback, an incident whose assignee has no topic queues no opening page; a test
    // that wants one sets the topic itself.
    nc.FallbackTopic = "";
    nc.PublicURL = "https://pager.example.com/";
    nc.Token = "tk_ntfy_secret";
    pagingRoutes.handle("GET", "/api/teams/{teamID}/escalation", paging::handleGetEscalation(db.pool()),
                        {identity::AuthMiddleware(db.pool())});
    pagingRoutes.handle("PUT", "/api/teams/{teamID}/escalation", paging::handleSetEscalation(db.pool()),
                        {identity::AuthMiddleware(db.pool())});
    // Unlike the two routes above, this one has no AuthMiddleware: the token in the path is all
    // the request carries, so ack() sends no auth header.
    pagingRoutes.handle("POST", "/api/notify/ack/{token}", paging::handleNotifyAck(db.pool()));
    pagingRoutes.apiNotFound([](Request&, Response& w) { w.write(404, "{\"error\":\"not found\"}\n"); });
    pagingHandler = pagingRoutes.build();
  }

  Router pagingRoutes;
  // Declared after the router, so it is destroyed before the router it was built from.
  Handler pagingHandler;

  Response api(const std::pair<std::string, std::string>& auth, const std::string& method, const std::string& target,
               const std::string& body = "") {
    return call(pagingHandler, method, target, body, {auth});
  }
  Response ack(const std::string& token, const std::string& method = "POST") {
    return call(pagingHandler, method, "/api/notify/ack/" + token);
  }
  // Throws if the body is not JSON or has no "error" string, which fails the test even where the
  // status was not checked.
  static std::string errorOf(const Response& w) { return std::string(json::parse(w.body).at("error").as_string()); }

  // Leaving topic out and passing "" are different: the first gives the user no topic, the second
  // an empty one.
  int64_t person(const std::string& name, std::optional<std::string> topic = std::nullopt) {
    return seed::user(*db, name, {.ntfyTopic = topic});
  }
  void disable(int64_t userID) { db->exec("UPDATE users SET disabled_at = $2 WHERE id = $1", userID, nowUnix()); }

  // An open, triggered incident with one firing alert.
  int64_t incident(int64_t teamID, const std::string& title = "HighLoad", std::optional<int64_t> assignee = {},
                   std::optional<std::string> severity = std::nullopt, int64_t triggeredAt = nowUnix()) {
    const int64_t id = seed::incident(*db, teamID,
                                      {.title = title, .triggeredAt = triggeredAt, .groupLabels = {},
                                       .severity = severity, .assignedTo = assignee});
    // The fingerprint comes from the incident's id, so several incidents of one team get alerts of
    // their own: incident 7 is linked to "fp-7".
    seed::link(*db, id, seed::alert(*db, teamID, {.fingerprint = "fp-" + std::to_string(id), .name = title}));
    return id;
  }

  struct Target {
    std::string kind;
    // Set for a "user" target and left empty for "oncall", whose person comes from the rota.
    std::optional<int64_t> userID;
  };
  struct Level {
    int64_t timeout;
    std::vector<Target> targets;
  };
  // Writes a ladder directly (the PUT handler has its own tests).
  void ladder(int64_t teamID, std::vector<Level> levels, int64_t repeat = 0, const std::string& fallback = "") {
    // The upsert lets a test call ladder again for the same team: the policy row is overwritten,
    // and the levels are deleted and written anew.
    db->exec("INSERT INTO escalation_policies (team_id, repeat_count, fallback_topic) VALUES ($1, $2, $3) "
             "ON CONFLICT (team_id) DO UPDATE SET repeat_count = $2, fallback_topic = $3",
             teamID, repeat, fallback);
    db->exec("DELETE FROM escalation_levels WHERE team_id = $1", teamID);
    for (size_t i = 0; i < levels.size(); ++i) {
      // The position is the place in the vector, counted from 1, so levels[0] is stored as 1. The
      // returned id is needed for the target rows that follow.
      const int64_t level = db->queryRow("INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) "
                                         "VALUES ($1, $2, $3) RETURNING id",
                                         teamID, static_cast<int64_t>(i + 1), levels[i].timeout)
                                ->i64(0);
      for (const auto& t : levels[i].targets)
        db->exec("INSERT INTO escalation_targets (level_id, kind, user_id) VALUES ($1, $2, $3)", level, t.kind,
                 t.userID);
    }
  }

  // "kind:topic:user" of the incident's outbox rows, oldest first ("-" for no user).
  std::vector<std::string> outbox(int64_t incidentID) {
    std::vector<std::string> out;
    // The null check comes before user_id is read as a number. A reminder to the topic "fallback"
    // without a user reads "reminder:fallback:-".
    for (const auto& r : db->query("SELECT kind, topic, user_id FROM notifications WHERE incident_id = $1 ORDER BY id",
                                   incidentID))
      out.push_back(r.text(0) + ":" + r.text(1) + ":" + (r.isNull(2) ? "-" : std::to_string(r.i64(2))));
    return out;
  }
  // The details of the incident's events of one type, oldest first.
  std::vector<std::string> details(int64_t incidentID, const std::string& type) {
    std::vector<std::string> out;
    // A null detail comes back as "", so the result does not tell it from an empty one.
    for (const auto& r : db->query("SELECT coalesce(detail, '') FROM incident_events WHERE incident_id = $1 "
                                   "AND type = $2 ORDER BY id",
                                   incidentID, type))
      out.push_back(r.text(0));
    return out;
  }
  // The result is used without a check for a missing row, so the SQL must yield one with an
  // integer first, as count(*) does.
  int64_t scalar(const std::string& sql, int64_t arg) { return db->queryRow(sql, arg)->i64(0); }
};

}  // namespace mirvak::test
