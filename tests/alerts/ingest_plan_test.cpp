// The ingestion plan without a database: the locked rows and a body in, the
// rows to write, the group, the links and the resolved alerts out, written
// as short texts so a case reads as its plan.
#include <gtest/gtest.h>

#include <sstream>

#include "alerts/ingest.h"

namespace mirvak::test {
namespace {

using alerts::amAlert;
using alerts::StoredAlert;

constexpr int64_t kT0 = 1772359200;  // 2026-03-01T10:00:00Z
// One hour after kT0, so an occurrence marked T1 is strictly later than an unmarked one with the
// same fingerprint.
constexpr int64_t kT1 = kT0 + 3600;

// "<fingerprint> <firing|resolved> [T1] [heartbeat]": one alert of the body.
amAlert alertOf(const std::string& text) {
  std::istringstream in(text);
  amAlert al;
  in >> al.fingerprint >> al.status;
  al.labels = {{"alertname", "HighLoad"}};
  al.startsAt = kT0;
  // Flags may come in any order, and an unknown word is skipped without an error, so a misspelt
  // flag in a case quietly leaves the default start or label in place.
  for (std::string word; in >> word;) {
    if (word == "T1") al.startsAt = kT1;
    if (word == "heartbeat") al.labels["alertname"] = "Watchdog";
  }
  return al;
}

// "<fingerprint> <firing|resolved> [T1] [deadman]": a stored row (id 1, 2,
// ... in the order given).
struct Stored {
  // Kept beside the row because planIngest gets rows by position; the fingerprint serves only to
  // find the right slot.
  std::string fingerprint;
  StoredAlert row;
};
Stored storedOf(const std::string& text, int64_t id) {
  std::istringstream in(text);
  Stored s;
  std::string status;
  in >> s.fingerprint >> status;
  // Any status word other than "firing" makes a row that is not firing, so a typo here reads as
  // resolved.
  s.row = {.id = id, .firing = status == "firing", .startsAt = kT0, .byDeadman = false};
  for (std::string word; in >> word;) {
    if (word == "T1") s.row.startsAt = kT1;
    if (word == "deadman") s.row.byDeadman = true;
  }
  return s;
}

struct Case {
  const char* name;
  std::vector<std::string> stored;
  std::vector<std::string> body;
  // "<fingerprint> <first>..<last> [unarchive]", positions in the body.
  std::vector<std::string> writes;
  std::string group;  // "<key> '<title>' [may open]", "" for none
  std::vector<std::string> links;
  // Differs from links when an alert fires and resolves in one body: "a firing T1" then "a
  // resolved T1" links a, leaves this list empty and puts a in resolved.
  std::vector<std::string> firingAtEnd;
  std::vector<std::string> resolved;
  // Last and defaulted, so a case that leaves it out gets "G"; the groupless case sets it to ""
  // and expects the key "groupless:HighLoad".
  std::string groupKey = "G";
};

TEST(IngestPlan, TheBodyAndTheLockedRowsDecideEveryWrite) {
  // clang-format off
  const std::vector<Case> cases = {
      {"a new firing alert is written, linked and may open", {}, {"a firing"}, {"a 0..0"}, "G 'HighLoad' may open",
       {"a"}, {"a"}, {}},
      {"a re-send of a firing alert links but opens nothing new", {"a firing"}, {"a firing"}, {"a 0..0"},
       "G 'HighLoad'", {"a"}, {"a"}, {}},
      {"the sender resolves a firing alert", {"a firing"}, {"a resolved"}, {"a 0..0"}, "", {}, {}, {"a"}},
      {"a resolved re-send of a resolved alert resolves nothing", {"a resolved"}, {"a resolved"}, {"a 0..0"}, "", {},
       {}, {}},
      {"a firing re-send of the same occurrence is refused", {"a resolved"}, {"a firing"}, {}, "", {}, {}, {}},
      {"the dead-man mechanism's resolution gives way to the same occurrence", {"a resolved deadman"},
       {"a firing"}, {"a 0..0"}, "G 'HighLoad' may open", {"a"}, {"a"}, {}},
      {"a later occurrence always wins", {"a resolved"}, {"a firing T1"}, {"a 0..0"}, "G 'HighLoad' may open", {"a"},
       {"a"}, {}},
      {"an earlier occurrence is refused", {"a firing T1"}, {"a resolved"}, {}, "", {}, {}, {}},
      {"fired and resolved in one body: one write of the last word, out of the archive, linked, resolved",
       {"a resolved"},
       {"a firing T1", "a resolved T1"},
       {"a 0..1 unarchive"},
       "G 'HighLoad' may open",
       {"a"},
       {},
       {"a"}},
      {"a new row fired and resolved in one body has no archive to leave", {}, {"a firing", "a resolved"},
       {"a 0..1"}, "G 'HighLoad' may open", {"a"}, {}, {"a"}},
      {"rows are written in fingerprint order; links and resolutions keep body order",
       {"c firing", "a firing"},
       {"c resolved", "b firing", "a resolved", "d firing"},
       {"a 2..2", "b 1..1", "c 0..0", "d 3..3"},
       "G 'HighLoad' may open",
       {"b", "d"},
       {"b", "d"},
       {"c", "a"}},
      {"a heartbeat is written but joins and resolves nothing", {"h firing"}, {"h resolved heartbeat",
       "w firing heartbeat"}, {"h 0..0", "w 1..1"}, "", {}, {}, {}},
      {"without a groupKey the first firing alert names the group", {}, {"a resolved", "b firing"},
       {"a 0..0", "b 1..1"}, "groupless:HighLoad 'HighLoad' may open", {"b"}, {"b"}, {}, ""},
  };
  // clang-format on

  incidents::deadmanSet switches;
  // One switch serves all cases. It matches the alertname that the "heartbeat" flag sets, and not
  // the HighLoad that other alerts carry.
  incidents::DeadmanSwitch watchdog;
  watchdog.Matcher = *incidents::parseDeadmanMatcher("alertname=Watchdog").matcher;
  switches.switches.push_back(watchdog);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::amPayload payload;
    payload.groupKey = c.groupKey;
    payload.groupLabels = {{"alertname", "HighLoad"}};
    for (const auto& text : c.body) payload.alerts.push_back(alertOf(text));
    // The elements are views, not copies, so payload stays alive and unchanged until the last name
    // is printed.
    const std::vector<std::string_view> order = alerts::lockOrder(payload.alerts);
    // Runs parallel to order: slot f belongs to fingerprint order[f], and an empty slot means that
    // no row is stored for it.
    std::vector<std::optional<StoredAlert>> stored(order.size());
    int64_t id = 0;
    // A stored row whose fingerprint is absent from the body matches no slot and is dropped, so a
    // case must name it in both lists for it to count.
    for (const auto& text : c.stored) {
      const Stored s = storedOf(text, ++id);
      for (size_t f = 0; f < order.size(); ++f)
        if (order[f] == s.fingerprint) stored[f] = s.row;
    }

    const alerts::IngestPlan plan = alerts::planIngest(payload, order, stored, switches);
    std::vector<std::string> writes;
    // A write names its alert by index into order, while first and last are positions in the body.
    // For the body c, b, a, d the order is a, b, c, d, so the write with index 0 and positions 2
    // and 2 prints as "a 2..2".
    for (const auto& w : plan.writes)
      writes.push_back(std::string(order[w.fingerprint]) + " " + std::to_string(w.first) + ".." +
                       std::to_string(w.last) + (w.unarchive ? " unarchive" : ""));
    EXPECT_EQ(writes, c.writes);
    std::string group;
    if (plan.group) group = plan.group->key + " '" + plan.group->title + "'" + (plan.group->mayOpen ? " may open" : "");
    EXPECT_EQ(group, c.group);
    // Turns indexes into fingerprints without sorting, so the comparisons below check the sequence
    // too: in the case with four alerts, resolved must hold 2 then 0, which reads "c", "a".
    auto names = [&](const std::vector<uint32_t>& fs) {
      std::vector<std::string> out;
      for (uint32_t f : fs) out.emplace_back(order[f]);
      return out;
    };
    EXPECT_EQ(names(plan.links), c.links);
    EXPECT_EQ(names(plan.firingAtEnd), c.firingAtEnd);
    EXPECT_EQ(names(plan.resolved), c.resolved);
  }
}

TEST(IngestPlan, LockOrderIsDistinctAndSorted) {
  // The repeated b comes first and last, so the result shows both the sorting and the removal of
  // duplicates: three alerts give two entries.
  std::vector<amAlert> body = {alertOf("b firing"), alertOf("a firing"), alertOf("b resolved")};
  EXPECT_EQ(alerts::lockOrder(body), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace mirvak::test
