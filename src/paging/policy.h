#pragma once
// Escalation policies: each team's ordered ladder of levels (a wait and the
// people to page), how often the ladder repeats and the topic paged when it
// runs out; the loader every user of a policy goes through, the status view
// and the two endpoints that show and replace a policy.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::paging {

struct escalationTarget {
  std::string kind;  // "user" or "oncall"
  std::optional<int64_t> userID;
};

struct escalationLevel {
  int64_t id = 0;
  int64_t position = 0;
  std::chrono::seconds timeout{0};
  std::vector<escalationTarget> targets;  // ascending target id
};

struct escalationPolicy {
  int64_t teamID = 0;
  int64_t repeatCount = 0;
  std::string fallbackTopic;
  std::vector<escalationLevel> levels;  // ascending position

  // Has at least one level: only then does anything escalate.
  bool configured() const { return !levels.empty(); }
  // The level at position, or nullptr.
  const escalationLevel* levelAt(int64_t position) const;
};

// The team's policy; nullopt when the team has none.
std::optional<escalationPolicy> loadEscalationPolicy(db::querier& q, int64_t teamID);
// The policies of many teams in one statement, by team; a team without one
// has no entry.
std::map<int64_t, escalationPolicy> loadEscalationPolicies(db::querier& q, const std::vector<int64_t>& teamIDs);

// The body of PUT and its answer: "team_id", "repeat_count",
// "fallback_topic", "levels" (positions, timeouts in seconds, targets with
// kind and user id; never usernames).
json::object escalationResponse(const std::optional<escalationPolicy>& policy, int64_t teamID);

// The view of GET: the policy with, per level and target, whether a page
// would reach anybody now, the incidents waiting at each level, and the
// team's last escalation.
json::object escalationStatus(db::querier& q, int64_t teamID, const std::optional<escalationPolicy>& policy);

// GET /api/teams/{teamID}/escalation (team members).
PoolHandler handleGetEscalation;
// PUT /api/teams/{teamID}/escalation (team owners): replaces the whole ladder.
PoolHandler handleSetEscalation;

}  // namespace mirvak::paging
