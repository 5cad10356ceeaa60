// Earlier incidents with the same signature: which count, in what order, with
// which resolution texts, and the limit parameter.
#include "incidents/similar.h"

#include "incidents_fixture.h"

namespace mirvak::test {
namespace {

// Drives the similar-incidents endpoint over HTTP as a user who belongs to one of two teams, and
// calls the query function directly once. The fixture seeds both teams, the user and the key; each
// test then adds a current incident plus past ones through past(), attaches notes with event(),
// and checks the JSON from similar(). A past incident needs at least one note to be listed, so the
// tests attach notes before they query.
class SimilarIncidents : public IncidentsTest {
 protected:
  int64_t teamA = team("ops");
  int64_t teamB = team("db");
  int64_t me = user("me");
  // Members initialize in declaration order, so me has to stay above this line for the key to
  // belong to an existing user.
  Header meKey = keyFor(me);
  const std::string sig = "DiskFull|job=node";

  // Membership in teamA only is what makes teamB's incidents foreign to the requests made with
  // meKey.
  void SetUp() override { member(teamA, me); }

  // A zero teamID means teamA and an empty signature means sig, so a bare call produces a match
  // for the current incident.
  int64_t past(const std::string& title, int64_t triggeredAt, int64_t teamID = 0, std::string signature = "") {
    IncidentRow r;
    r.title = title;
    r.triggeredAt = triggeredAt;
    r.signature = signature.empty() ? sig : signature;
    return resolvedIncident(teamID ? teamID : teamA, r);
  }
  Response similar(int64_t id, const std::string& query = "") {
    return get("/api/incidents/" + std::to_string(id) + "/similar" + query, meKey);
  }
};

TEST_F(SimilarIncidents, ResolvedLookalikesWithNotesWrittenResolutionsFirst) {
  IncidentRow cur;
  cur.title = "current";
  cur.triggeredAt = kT0 + 10000;
  cur.signature = sig;
  const int64_t current = incident(teamA, cur);
  event(current, "resolution_note", me, "own note");  // the incident itself is never listed

  const int64_t withResolution = past("with resolution", kT0 + 100);
  event(withResolution, "resolution_note", me, "restarted nfs", kT0 + 700);

  const int64_t onlyNote = past("only a note", kT0 + 300);  // newest, but no resolution text
  event(onlyNote, "note", me, "looked at it", kT0 + 400);

  const int64_t gone = user("gone");
  // Triggered before "with resolution" (50 against 100), so it comes second among the incidents
  // that have resolution texts.
  const int64_t both = past("pinned and resolved", kT0 + 50);
  event(both, "note", me, "n1", kT0 + 60);
  event(both, "note", me, "n2", kT0 + 61);
  event(both, "resolution_note", me, "resolve text", kT0 + 700);
  // Inserted after "resolve text" but stamped earlier (65 against 700), so the expected order can
  // only come from the timestamps, not from insertion.
  event(both, "resolution_note", gone, "pinned earlier", kT0 + 65);
  // The note has to outlive its author; it is then expected without the user_id and username keys.
  db->exec("DELETE FROM users WHERE id = $1", gone);

  IncidentRow arch;
  arch.title = "archived";
  arch.triggeredAt = kT0 + 10;
  arch.signature = sig;
  // Archiving does not hide a past incident, which is still expected in third place.
  arch.archivedAt = kT0 + 9000;
  const int64_t archived = resolvedIncident(teamA, arch);
  event(archived, "resolution_note", me, "old fix", kT0 + 20);

  // Never listed.
  past("no notes", kT0 + 500);
  // Copies the current incident's signature and trigger time, so being unresolved is what keeps it
  // out.
  IncidentRow open = cur;
  open.title = "open with notes";
  event(incident(teamA, open), "resolution_note", me, "x");
  event(past("other team", kT0 + 600, teamB), "resolution_note", me, "x");
  // The explicit 0 keeps the default team while reaching the signature argument.
  event(past("other signature", kT0 + 600, 0, "DiskFull|job=db"), "resolution_note", me, "x");

  Response w = similar(current);
  ASSERT_EQ(w.statusOr200(), 200) << w.body;
  // Trigger offsets run 100, 50, 10, then 300: incidents with resolution texts come first, newest
  // first, and the newest of all drops to the end because it has only a plain note.
  EXPECT_EQ(column(w, "title"),
            (std::vector<std::string>{"with resolution", "pinned and resolved", "archived", "only a note"}));
  auto list = parsed(w).as_array();
  EXPECT_EQ(keysOf(list[0]),
            (std::vector<std::string>{"id", "title", "triggered_at", "resolved_at", "note_count", "resolution_notes"}));
  EXPECT_EQ(list[0].at("triggered_at").as_string(), rfc3339(kT0 + 100));
  EXPECT_EQ(list[0].at("resolved_at").as_string(), rfc3339(kT0 + 700));

  // Plain notes are counted; resolution texts are listed oldest first.
  const auto& p = list[1];
  // Counts n1 and n2; the two resolution notes are left out of it.
  EXPECT_EQ(p.at("note_count").as_int64(), 2);
  const auto& notes = p.at("resolution_notes").as_array();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(keysOf(notes[0]), (std::vector<std::string>{"id", "incident_id", "type", "detail", "created_at"}));
  EXPECT_EQ(notes[0].at("detail").as_string(), "pinned earlier");
  EXPECT_EQ(keysOf(notes[1]),
            (std::vector<std::string>{"id", "incident_id", "type", "user_id", "username", "detail", "created_at"}));
  EXPECT_EQ(notes[1].at("detail").as_string(), "resolve text");
  EXPECT_EQ(notes[1].at("username").as_string(), "me");
  EXPECT_EQ(notes[1].at("incident_id").as_int64(), both);
  EXPECT_EQ(notes[1].at("type").as_string(), "resolution_note");
  EXPECT_EQ(notes[1].at("created_at").as_string(), rfc3339(kT0 + 700));

  EXPECT_EQ(list[3].at("note_count").as_int64(), 1);
  // Without resolution texts the field is still present, as an empty array rather than null.
  EXPECT_EQ(list[3].at("resolution_notes"), json::value(json::array()));

  // The paging side asks for just the last lesson.
  auto one = mirvak::incidents::similarIncidents(*db, current, 1);
  ASSERT_EQ(one.size(), 1u);
  // With a limit of 1 the resolution-first order still applies, so the more recent "only a note"
  // does not take the slot.
  EXPECT_EQ(one[0].id, withResolution);
  EXPECT_EQ(one[0].resolutionNotes.at(0).Detail, "restarted nfs");
}

TEST_F(SimilarIncidents, LimitParameter) {
  IncidentRow cur;
  cur.signature = sig;
  cur.triggeredAt = kT0 + 100000;
  const int64_t current = incident(teamA, cur);
  // 25 matches exceed the cap of 20, so the limit=50 case shows the cap and not a shortage of
  // rows. One plain note each is enough to qualify.
  for (int i = 0; i < 25; ++i) event(past("p" + std::to_string(i), kT0 + i), "note", me, "n");

  struct LimitCase {
    std::string query;
    int status;
    size_t count;
  };
  // A missing or empty limit gives 5, and values above 20 are lowered to 20 rather than rejected.
  // Zero, negatives and text that is not wholly a number, such as 3x, give 400; count is not read
  // for those rows.
  for (const auto& c : std::vector<LimitCase>{
           {"", 200, 5},
           {"?limit=", 200, 5},
           {"?limit=1", 200, 1},
           {"?limit=12", 200, 12},
           {"?limit=20", 200, 20},
           {"?limit=50", 200, 20},
           {"?limit=0", 400, 0},
           {"?limit=-1", 400, 0},
           {"?limit=abc", 400, 0},
           {"?limit=3x", 400, 0},
       }) {
    SCOPED_TRACE(c.query);
    Response w = similar(current, c.query);
    ASSERT_EQ(w.statusOr200(), c.status) << w.body;
    if (c.status == 400) EXPECT_EQ(errorOf(w), "invalid limit");
    else EXPECT_EQ(parsed(w).as_array().size(), c.count);
  }
  // Newest first among equals.
  EXPECT_EQ(column(similar(current, "?limit=2"), "title"), (std::vector<std::string>{"p24", "p23"}));
}

TEST_F(SimilarIncidents, IncidentOfAnotherTeamIsNotFound) {
  // Shares the default signature, so only the team sets it apart from the caller's own incidents.
  const int64_t foreign = past("theirs", kT0, teamB);
  Response w = similar(foreign, "?limit=0");  // visibility is decided before the limit
  EXPECT_EQ(w.statusOr200(), 404);
  EXPECT_EQ(errorOf(w), "incident not found");
  w = get("/api/incidents/abc/similar", meKey);
  EXPECT_EQ(w.statusOr200(), 400);
  EXPECT_EQ(errorOf(w), "invalid incident id");
  // No match yields an empty JSON array with status-independent comparison of the raw body,
  // including its trailing newline.
  EXPECT_EQ(similar(past("mine", kT0)).body, "[]\n");
}

}  // namespace
}  // namespace mirvak::test
