/*
 * Parses matcher texts into label conditions, writes them back in one canonical order, and finds
 * which stored alerts are heartbeats. Both loaders pass their rows to scanDeadmanSwitches, which
 * parses each stored matcher and files the switch under its team. deadmanAlerts takes one such
 * set, has the database narrow a team's alerts by name, and settles the label conditions in
 * memory. The loaders' ORDER BY id matters: deadmanSet::match returns the first hit and relies on
 * it being the lowest id.
 */
#include "incidents/deadman.h"

#include <algorithm>

#include "core/log.h"
#include "core/strings.h"

namespace mirvak::incidents {

namespace {

// The further conditions as "label=value" texts in byte order of the whole
// text (which differs from label order where one label prefixes another).
std::vector<std::string> conditionTexts(const LabelMap& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& [k, v] : labels) out.push_back(k + "=" + v);
  // Labels a and a-b come in that order, but "a-b=1" sorts before "a=1" because '-' is a lower
  // byte than '='.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string DeadmanMatcher::String() const {
  if (Labels.empty()) return Name;
  std::string out = Name + " (";
  bool first = true;
  for (const auto& c : conditionTexts(Labels)) {
    if (!first) out += ", ";
    out += c;
    first = false;
  }
  return out + ")";
}

std::string DeadmanMatcher::config() const {
  // The name leads whatever the byte order: a label Zone sorts before alertname, yet still follows
  // it here. LabelConditions::config gives alertname no such place.
  std::string out = "alertname=" + Name;
  for (const auto& c : conditionTexts(Labels)) out += "," + c;
  return out;
}

bool DeadmanMatcher::matches(const LabelMap& labels) const {
  auto name = labels.find("alertname");
  if (name == labels.end() || name->second != Name) return false;
  for (const auto& [k, v] : Labels) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

std::string LabelConditions::config() const {
  std::string out;
  // Each text holds at least "=", so out is empty only before the first one and needs no separate
  // flag.
  for (const auto& c : conditionTexts(Labels)) out += (out.empty() ? "" : ",") + c;
  return out;
}

bool LabelConditions::matches(const LabelMap& labels) const {
  // With no conditions every label set matches; parseLabelConditions never yields that, since it
  // refuses an empty text.
  for (const auto& [k, v] : Labels) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

ConditionsParse parseLabelConditions(std::string_view text) {
  text = trimSpace(text);
  LabelMap labels;
  size_t start = 0;
  while (true) {
    // For "a=1,b=2" the first comma is at 3, giving "a=1" and start 4; the next search finds none,
    // so "b=2" is the last piece. A trailing comma leaves an empty piece, which is refused.
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        trimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Only the first "=" splits, so "a=b=c" is label a with value "b=c". A value cannot hold a
    // comma.
    const size_t eq = piece.find('=');
    const std::string_view label = eq == std::string_view::npos ? piece : trimSpace(piece.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : trimSpace(piece.substr(eq + 1));
    if (eq == std::string_view::npos || label.empty() || value.empty())
      return {std::nullopt, quote(piece) + " is not label=value"};
    labels[std::string(label)] = std::string(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {LabelConditions{std::move(labels)}, ""};
}

MatcherParse parseDeadmanMatcher(std::string_view text) {
  ConditionsParse p = parseLabelConditions(text);
  if (!p.conditions) return {std::nullopt, std::move(p.error)};
  LabelMap& labels = p.conditions->Labels;
  auto name = labels.find("alertname");
  if (name == labels.end()) return {std::nullopt, "no alertname condition"};
  // The name is moved out before its entry is erased, which ends the iterator. Erasing it keeps
  // alertname out of Labels, where config() would write it a second time.
  DeadmanMatcher m{std::move(name->second), {}};
  labels.erase(name);
  m.Labels = std::move(labels);
  return {std::move(m), ""};
}

std::vector<std::string> deadmanSet::names() const {
  std::vector<std::string> out;
  for (const auto& sw : switches)
    if (std::find(out.begin(), out.end(), sw.Matcher.Name) == out.end()) out.push_back(sw.Matcher.Name);
  return out;
}

// The pointer leads into switches, so it holds only while the set lives unchanged.
const DeadmanSwitch* deadmanSet::match(const LabelMap& labels) const {
  for (const auto& sw : switches)
    if (sw.Matcher.matches(labels)) return &sw;
  return nullptr;
}

std::map<int64_t, deadmanSet> scanDeadmanSwitches(const db::Result& rows) {
  std::map<int64_t, deadmanSet> out;
  for (const db::Row& row : rows) {
    db::Cols c(row);
    DeadmanSwitch sw;
    std::string stored;
    // Both select lists must keep these six columns in this order.
    c.into(sw.ID, sw.teamID, sw.Name, stored, sw.timeoutSeconds, sw.Severity);
    c.done();
    MatcherParse p = parseDeadmanMatcher(stored);
    if (!p.matcher) {
      logf("deadman: switch {} has an unusable matcher {}: {}", sw.ID, quote(clip(stored)), p.error);
      continue;
    }
    sw.Matcher = std::move(*p.matcher);
    out[sw.teamID].switches.push_back(std::move(sw));
  }
  return out;
}

deadmanSet deadmanSetForTeam(db::querier& q, int64_t teamID) {
  static constexpr std::string_view sql =
      "SELECT id, team_id, name, matcher, timeout_seconds, severity FROM deadman_switches "
      "WHERE team_id = $1 ORDER BY id";
  auto sets = scanDeadmanSwitches(q.query(sql, teamID));
  auto it = sets.find(teamID);
  // A team without switches, or with none that parse, has no entry in the map.
  return it == sets.end() ? deadmanSet{} : std::move(it->second);
}

std::map<int64_t, deadmanSet> deadmanSets(db::querier& q) {
  static constexpr std::string_view sql =
      "SELECT id, team_id, name, matcher, timeout_seconds, severity FROM deadman_switches ORDER BY id";
  return scanDeadmanSwitches(q.query(sql));
}

// With a timeout of 300 and now at 1000, an alert received at 700 is alive and one at 699 is dead.
bool deadmanAlert::dead(int64_t now) const { return resolved || receivedAt < now - sw.timeoutSeconds; }

std::string deadmanAlert::groupKey() const { return std::string(kDeadmanGroupPrefix) + fingerprint; }

std::vector<deadmanAlert> deadmanAlerts(db::querier& q, int64_t teamID, const deadmanSet& switches) {
  std::vector<deadmanAlert> out;
  if (switches.empty()) return out;
  // Names may be long: the name index holds md5 digests, so match the digest
  // (index) and the text (exactness) together.
  static constexpr std::string_view sql =
      "SELECT id, team_id, fingerprint, labels, status, received_at FROM alerts "
      "WHERE team_id = $1 AND md5(name) IN (SELECT md5(n) FROM unnest($2::text[]) n) "
      "AND name = ANY($2::text[]) AND archived_at IS NULL ORDER BY id";
  // Replanned: a plan cached while the team had ten alerts reads all of
  // them through the team's (team, received) index once a storm grew them.
  for (const db::Row& row : q.query(db::Replanned{sql}, teamID, switches.names())) {
    db::Cols c(row);
    deadmanAlert a;
    c.into(a.id, a.teamID, a.fingerprint);
    const json::value labels = c.jsonb();
    std::string status;
    c.into(status, a.receivedAt);
    c.done();
    // Labels that are not an object of texts match no switch.
    if (auto l = labelsFromJSON(labels)) a.labels = std::move(*l);
    // The query compared the name column only; the alertname label and the other conditions are
    // decided here.
    const DeadmanSwitch* sw = switches.match(a.labels);
    if (!sw) continue;
    // Copied, so the result does not depend on the life of the caller's set.
    a.sw = *sw;
    a.resolved = status == "resolved";
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mirvak::incidents
