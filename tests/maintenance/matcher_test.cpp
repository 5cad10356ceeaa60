// Dead-man matchers: the text syntax, the canonical stored form, the display
// form, which labels match, and loading switches whose stored text no longer
// parses.
#include "fixture.h"
#include "incidents/deadman.h"

namespace mirvak::test {
namespace {

using incidents::DeadmanMatcher;
using incidents::LabelMap;
using incidents::parseDeadmanMatcher;

// Tests dead-man matchers from text to verdict: parsing and its canonical form, comparison with an
// alert's labels, loading of stored switches with their heartbeats, and the rule for when a
// heartbeat is dead. The parsing, matching and verdict tests work on plain values, while the
// loading tests need the database fixture. That fixture inserts switches directly, past the
// endpoint's validation, which is how an unusable matcher gets into the table. In a row of this
// table, a null canonical form makes the last field the expected error.
struct ParseCase {
  const char* text;
  const char* canonical;  // nullptr: refused
  const char* display;    // or the error
};

// The name condition comes first in the canonical form and the others follow sorted, whatever the
// input order. Label names are case-sensitive, so "Alertname=W" has no alertname condition. An
// empty piece is refused and not skipped, as the trailing comma in "alertname=W," shows, and
// errors quote the piece after trimming: "env= " is reported as "env=".
TEST(DeadmanMatcherParse, AcceptsNormalisesAndRefuses) {
  const ParseCase cases[] = {
      {"alertname=Watchdog", "alertname=Watchdog", "Watchdog"},
      {"  cluster = prod , alertname = Watchdog  ", "alertname=Watchdog,cluster=prod", "Watchdog (cluster=prod)"},
      {"env=a,alertname=Watchdog,cluster=prod", "alertname=Watchdog,cluster=prod,env=a",
       "Watchdog (cluster=prod, env=a)"},
      // White space inside a value is kept; only the first "=" splits.
      {"alertname=Dead Man, query=a=b", "alertname=Dead Man,query=a=b", "Dead Man (query=a=b)"},
      // A later condition on the same label replaces the earlier one.
      {"alertname=A,alertname=B", "alertname=B", "B"},
      {"alertname=W,env=a,env=b", "alertname=W,env=b", "W (env=b)"},
      // Sorted by the whole label=value text: "a.b=1" before "a=2" ('.' < '=').
      {"alertname=W,a=2,a.b=1", "alertname=W,a.b=1,a=2", "W (a.b=1, a=2)"},
      {"alertname=watchdog", "alertname=watchdog", "watchdog"},
      {"cluster=prod", nullptr, "no alertname condition"},
      {"Alertname=W", nullptr, "no alertname condition"},
      {"alertname", nullptr, "\"alertname\" is not label=value"},
      {"", nullptr, "\"\" is not label=value"},
      {"   ", nullptr, "\"\" is not label=value"},
      {"alertname=W,", nullptr, "\"\" is not label=value"},
      {"alertname=W,,env=a", nullptr, "\"\" is not label=value"},
      {"alertname=", nullptr, "\"alertname=\" is not label=value"},
      {"alertname=W, =prod", nullptr, "\"=prod\" is not label=value"},
      {"alertname=W,env= ", nullptr, "\"env=\" is not label=value"},
      {"alertname=W,\"x\"", nullptr, "\"\\\"x\\\"\" is not label=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseDeadmanMatcher(c.text);
    // A refused text has no matcher to look into, so the loop goes on after comparing the error.
    if (!c.canonical) {
      EXPECT_FALSE(p.matcher);
      EXPECT_EQ(p.error, c.display);
      continue;
    }
    ASSERT_TRUE(p.matcher) << p.error;
    // config() gives the text that is stored and parsed again later; String() gives the form for
    // titles and log lines.
    EXPECT_EQ(p.matcher->config(), c.canonical);
    EXPECT_EQ(p.matcher->String(), c.display);
    // The canonical form parses to itself.
    auto again = parseDeadmanMatcher(p.matcher->config());
    // Stored text is parsed anew on loading, so a second round must change nothing:
    // "alertname=W,a=2,a.b=1" becomes "alertname=W,a.b=1,a=2" and then stays that way.
    ASSERT_TRUE(again.matcher);
    EXPECT_EQ(again.matcher->config(), c.canonical);
  }
}

TEST(DeadmanMatcherParse, BareNameHasNoConditions) {
  auto p = parseDeadmanMatcher("alertname=Watchdog");
  ASSERT_TRUE(p.matcher);
  // The alertname condition is held in Name and doesn't appear among the Labels.
  EXPECT_EQ(p.matcher->Name, "Watchdog");
  EXPECT_TRUE(p.matcher->Labels.empty());
}

TEST(DeadmanMatcherMatch, NameExactlyAndEveryConditionExactly) {
  // Built directly, without the parser, so a failure here points at the comparison alone.
  const DeadmanMatcher m{"Watchdog", {{"cluster", "prod"}}};
  // Labels the matcher doesn't mention are ignored, but a mentioned one must be present and equal
  // byte for byte: "prod " with a trailing space isn't "prod", because an alert's values aren't
  // trimmed as matcher text is.
  const struct {
    LabelMap labels;
    bool matches;
  } cases[] = {
      {{{"alertname", "Watchdog"}, {"cluster", "prod"}}, true},
      {{{"alertname", "Watchdog"}, {"cluster", "prod"}, {"env", "x"}}, true},  // others ignored
      {{{"alertname", "Watchdog"}, {"cluster", "dev"}}, false},
      {{{"alertname", "Watchdog"}}, false},
      {{{"alertname", "watchdog"}, {"cluster", "prod"}}, false},
      {{{"cluster", "prod"}}, false},
      {{{"alertname", "Watchdog"}, {"cluster", "prod "}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.matches(c.labels), c.matches) << incidents::labelsToJSON(c.labels);
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class DeadmanSwitchLoading : public MaintenanceTest {};

TEST_F(DeadmanSwitchLoading, UnusableStoredMatcherIsLeftOutWithOneLogLine) {
  // Stored first, so it has the lowest id: the loader meets it before the good switches and must
  // still return those.
  const int64_t broken = addSwitch("cluster=prod");
  const int64_t first = addSwitch("alertname=Watchdog,cluster=prod", 60, "warning");
  const int64_t second = addSwitch("alertname=Other");
  const int64_t otherTeam = seed::team(*db, "other");
  addSwitch("alertname=Elsewhere", 60, "critical", otherTeam);

  LogCapture log;
  auto set = incidents::deadmanSetForTeam(*db, teamID);
  // Two of this team's three switches remain, and the other team's isn't among them. ASSERT guards
  // the indexing below.
  ASSERT_EQ(set.switches.size(), 2u);
  EXPECT_EQ(set.switches[0].ID, first);
  EXPECT_EQ(set.switches[0].timeoutSeconds, 60);
  EXPECT_EQ(set.switches[0].Severity, "warning");
  EXPECT_EQ(set.switches[0].Matcher.Labels.at("cluster"), "prod");
  EXPECT_EQ(set.switches[1].ID, second);
  // Checked before the next load, which reads the same broken row again. The line names the switch
  // by id and quotes its text, so it can be found and corrected.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"deadman: switch " + std::to_string(broken) +
                                     " has an unusable matcher \"cluster=prod\": no alertname condition"});

  auto all = incidents::deadmanSets(*db);
  // One entry for each of the two teams with usable switches, keyed by team id.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(otherTeam).switches.size(), 1u);
  // A team without switches gives an empty set, not an error.
  EXPECT_TRUE(incidents::deadmanSetForTeam(*db, seed::team(*db, "empty")).empty());
}

TEST_F(DeadmanSwitchLoading, NamesAndFirstMatchingSwitchByLowestID) {
  // Both Watchdog switches match the labels looked up below. The wider one wins because its id is
  // lower; the extra cluster condition gives the second no precedence.
  const int64_t wide = addSwitch("alertname=Watchdog");
  addSwitch("alertname=Watchdog,cluster=prod");
  addSwitch("alertname=Other");
  auto set = incidents::deadmanSetForTeam(*db, teamID);
  // Watchdog is named by two switches but listed once, and the names keep the order of the
  // switches instead of being sorted.
  EXPECT_EQ(set.names(), (std::vector<std::string>{"Watchdog", "Other"}));
  const auto* sw = set.match({{"alertname", "Watchdog"}, {"cluster", "prod"}});
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->ID, wide);
  // The null result is the normal answer for an ordinary alert, so callers must test the pointer
  // before using it.
  EXPECT_EQ(set.match({{"alertname", "HighLoad"}}), nullptr);
}

TEST_F(DeadmanSwitchLoading, StoredHeartbeatsOfTheTeamOnlyUnarchivedAndMatching) {
  addSwitch("alertname=Watchdog,cluster=prod", 600);
  const int64_t live = watchdog("fp-live", 10);
  // A resolved heartbeat stays in the result, since its sender's "resolved" is what makes it dead
  // at once.
  const int64_t resolved = watchdog("fp-resolved", 10, "prod", "resolved");
  watchdog("fp-dev", 10, "dev");  // another cluster: no match
  const int64_t archived = watchdog("fp-archived", 10);
  db->exec("UPDATE alerts SET archived_at = 1 WHERE id = $1", archived);
  // Shares the cluster but not the name, so one fitting condition isn't enough.
  alertAged("fp-other", 10, {{"alertname", "HighLoad"}, {"cluster", "prod"}});
  const int64_t otherTeam = seed::team(*db, "other");
  // Carries exactly the labels the switch asks for, so only its team keeps it out of the result.
  seed::alert(
      *db, otherTeam,
      {.fingerprint = "fp-elsewhere", .name = "Watchdog", .labels = {{"alertname", "Watchdog"}, {"cluster", "prod"}}});

  auto hbs = incidents::deadmanAlerts(*db, teamID, incidents::deadmanSetForTeam(*db, teamID));
  ASSERT_EQ(hbs.size(), 2u);
  // Ids grow in the order of storing, and the heartbeats are expected back in that order.
  EXPECT_EQ(hbs[0].id, live);
  EXPECT_FALSE(hbs[0].resolved);
  EXPECT_EQ(hbs[0].groupKey(), "deadman:fp-live");
  EXPECT_EQ(hbs[0].receivedAt, now - 10);
  EXPECT_EQ(hbs[1].id, resolved);
  EXPECT_TRUE(hbs[1].resolved);
}

TEST(DeadmanAlertDead, ResolvedAtOnceFiringAfterMoreThanOneTimeout) {
  // Filled in by hand: the verdict needs only the timeout, the time of receipt and the resolved
  // flag, so no database is involved.
  incidents::deadmanAlert hb;
  hb.sw.timeoutSeconds = 600;
  const int64_t now = 1'000'000;
  // With now at 1000000, age 600 means received at 999400 and is still alive, and 601 means 999399
  // and is dead. The resolved rows are dead at any age, even 0.
  const struct {
    int64_t age;
    bool resolved;
    bool dead;
  } cases[] = {{600, false, false}, {601, false, true}, {0, false, false}, {0, true, true}, {599, true, true}};
  for (const auto& c : cases) {
    hb.receivedAt = now - c.age;
    hb.resolved = c.resolved;
    EXPECT_EQ(hb.dead(now), c.dead) << "age " << c.age << " resolved " << c.resolved;
  }
}

}  // namespace
}  // namespace mirvak::test
