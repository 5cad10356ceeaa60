#pragma once
// The API fixture with paging on: pages are queued for an ntfy server that is
// never reached here. Builders for incidents with their alert, ladders
// written directly, and readers of the outbox and the timeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "support/api_fixture.h"
#include "support/seed.h"

namespace mirvak::test {

class PagingBase : public ApiTest {
 protected:
  PagingBase() {
    nc.BaseURL = "http://ntfy.invalid";
    nc.FallbackTopic = "";
    nc.PublicURL = "https://pager.example.com/";
    nc.Token = "tk_ntfy_secret";
  }

  int64_t person(const std::string& name, std::optional<std::string> topic = std::nullopt) {
    return seed::user(*db, name, {.ntfyTopic = topic});
  }
  void disable(int64_t userID) { db->exec("UPDATE users SET disabled_at = $2 WHERE id = $1", userID, nowUnix()); }

  // An open, triggered incident with one firing alert.
  int64_t incident(int64_t teamID, const std::string& title = "HighLoad", std::optional<int64_t> assignee = {},
                   std::optional<std::string> severity = std::nullopt, int64_t triggeredAt = nowUnix()) {
    const int64_t id = seed::incident(
        *db, teamID,
        {.title = title, .triggeredAt = triggeredAt, .groupLabels = {}, .severity = severity, .assignedTo = assignee});
    seed::link(*db, id, seed::alert(*db, teamID, {.fingerprint = "fp-" + std::to_string(id), .name = title}));
    return id;
  }

  struct Target {
    std::string kind;
    std::optional<int64_t> userID;
  };
  struct Level {
    int64_t timeout;
    std::vector<Target> targets;
  };
  // Writes a ladder directly (the PUT handler has its own tests).
  void ladder(int64_t teamID, std::vector<Level> levels, int64_t repeat = 0, const std::string& fallback = "") {
    db->exec(
        "INSERT INTO escalation_policies (team_id, repeat_count, fallback_topic) VALUES ($1, $2, $3) "
        "ON CONFLICT (team_id) DO UPDATE SET repeat_count = $2, fallback_topic = $3",
        teamID, repeat, fallback);
    db->exec("DELETE FROM escalation_levels WHERE team_id = $1", teamID);
    for (size_t i = 0; i < levels.size(); ++i) {
      const int64_t level = db->queryRow(
                                  "INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) "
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
    for (const auto& r :
         db->query("SELECT kind, topic, user_id FROM notifications WHERE incident_id = $1 ORDER BY id", incidentID))
      out.push_back(r.text(0) + ":" + r.text(1) + ":" + (r.isNull(2) ? "-" : std::to_string(r.i64(2))));
    return out;
  }
  // The details of the incident's events of one type, oldest first.
  std::vector<std::string> details(int64_t incidentID, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : db->query("SELECT coalesce(detail, '') FROM incident_events WHERE incident_id = $1 "
                                   "AND type = $2 ORDER BY id",
                                   incidentID, type))
      out.push_back(r.text(0));
    return out;
  }
  int64_t scalar(const std::string& sql, int64_t arg) { return db->queryRow(sql, arg)->i64(0); }
};

}  // namespace mirvak::test
