#pragma once
// Dead-man switches: a team names the alerts that must keep firing (a
// monitoring system's always-firing watchdog) and how long one may stay
// quiet. This file holds what both ingestion and the maintenance pass need:
// the matcher syntax, loading a team's switches, recognising a heartbeat
// among labels, and the heartbeats stored for a team.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "incidents/store.h"

namespace mirvak::incidents {

// "alertname" must equal Name, and every label of Labels must be present
// with exactly that value; other labels do not matter.
struct DeadmanMatcher {
  std::string Name;
  LabelMap Labels;

  // Display form for titles and log lines: "Watchdog" or
  // "Watchdog (cluster=prod, env=a)".
  std::string String() const;
  // Canonical stored form: "alertname=Watchdog,cluster=prod,env=a".
  std::string config() const;
  bool matches(const LabelMap& labels) const;
};

// The outcome of parsing a matcher text: the matcher, or the reason.
struct MatcherParse {
  std::optional<DeadmanMatcher> matcher;
  std::string error;
};

// "label=value" conditions separated by ",", one of them on "alertname".
// White space around the text, each label and each value is ignored; a later
// condition on the same label replaces an earlier one.
MatcherParse parseDeadmanMatcher(std::string_view text);

// The same syntax without the alertname rule: conditions that must all hold
// (a maintenance window's matcher). Canonical form: the label=value texts in
// byte order, joined by ",".
struct LabelConditions {
  LabelMap Labels;
  std::string config() const;
  bool matches(const LabelMap& labels) const;
};
struct ConditionsParse {
  std::optional<LabelConditions> conditions;
  std::string error;
};
ConditionsParse parseLabelConditions(std::string_view text);

inline constexpr std::string_view kDeadmanGroupPrefix = "deadman:";

struct DeadmanSwitch {
  int64_t ID = 0;
  int64_t teamID = 0;
  std::string Name;
  DeadmanMatcher Matcher;
  int64_t timeoutSeconds = 0;
  std::string Severity;
};

// One team's switches in ascending id.
struct deadmanSet {
  std::vector<DeadmanSwitch> switches;

  bool empty() const { return switches.empty(); }
  // The distinct matcher names in order of first appearance.
  std::vector<std::string> names() const;
  // The lowest-id switch the labels match; nullptr when none does.
  const DeadmanSwitch* match(const LabelMap& labels) const;
};

// Reads rows of (id, team_id, name, matcher, timeout_seconds, severity);
// a stored matcher that no longer parses leaves its switch out with one log
// line.
std::map<int64_t, deadmanSet> scanDeadmanSwitches(const db::Result& rows);
deadmanSet deadmanSetForTeam(db::querier& q, int64_t teamID);
std::map<int64_t, deadmanSet> deadmanSets(db::querier& q);

// One stored heartbeat alert of a team, with the switch it matched.
struct deadmanAlert {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string fingerprint;
  LabelMap labels;
  DeadmanSwitch sw;
  bool resolved = false;
  int64_t receivedAt = 0;

  // Reported resolved, or quiet for longer than the switch's timeout
  // (exactly one timeout old is still alive).
  bool dead(int64_t now) const;
  // "deadman:" + fingerprint: one open incident per heartbeat source.
  std::string groupKey() const;
};

// The team's unarchived alerts that match one of the switches.
std::vector<deadmanAlert> deadmanAlerts(db::querier& q, int64_t teamID, const deadmanSet& switches);

}  // namespace mirvak::incidents
