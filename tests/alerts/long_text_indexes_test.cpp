// The indexes over group keys, fingerprints, alert names and signatures hold
// digests, so texts of any length fit; the migration that changes them runs
// on a database that already holds data and keeps every uniqueness rule.
#include "db/db.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

// The four indexes as the first schema made them.
void restoreTextIndexes(db::Pool& pool) {
  // Each index keeps its name, so the old one has to be dropped before its replacement can be
  // created.
  pool.exec("DROP INDEX alerts_team_fingerprint_idx");
  pool.exec("CREATE UNIQUE INDEX alerts_team_fingerprint_idx ON alerts USING btree (team_id, fingerprint)");
  pool.exec("DROP INDEX alerts_name_idx");
  pool.exec("CREATE INDEX alerts_name_idx ON alerts USING btree (name)");
  pool.exec("DROP INDEX incidents_open_group_key_idx");
  // Unique only among incidents that are still open: a group may have many resolved incidents but
  // a single open one in a team.
  pool.exec(
      "CREATE UNIQUE INDEX incidents_open_group_key_idx ON incidents USING btree (team_id, group_key) "
      "WHERE resolved_at IS NULL");
  pool.exec("DROP INDEX incidents_signature_idx");
  pool.exec("CREATE INDEX incidents_signature_idx ON incidents USING btree (team_id, signature, triggered_at DESC)");
}

// Returns the CREATE INDEX statement as PostgreSQL reports it. The index must exist, because the
// row is read without a check.
std::string indexDef(db::Pool& pool, const std::string& name) {
  return pool.queryRow("SELECT indexdef FROM pg_indexes WHERE indexname = $1", name)->text(0);
}

TEST(LongTextIndexes, MigrationRunsOnDataAndKeepsEveryUniquenessRule) {
  TestDB db;
  // Back to the database as it was before the migration, holding data (the
  // migrations after it stay applied).
  restoreTextIndexes(*db);
  // With its row gone the migration counts as not yet applied, so the Migrate call below runs it
  // again.
  db->exec("DELETE FROM schema_migrations WHERE version = '002_digest_long_text_indexes.sql'");
  db->exec("INSERT INTO teams (id, name) VALUES (1, 'ops'), (2, 'db')");
  // The rows sit close to the rules without breaking them: f1 occurs in two teams, and HighLoad
  // twice in one, which the plain index on names allows.
  db->exec(
      "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at) VALUES "
      "(1, 'f1', 'HighLoad', 'firing', 1), (1, 'f2', 'HighLoad', 'resolved', 1), (2, 'f1', 'DiskFull', 'firing', 1)");
  // Team 1 has a resolved and an open incident for group g. A rebuilt unique index without the
  // "still open" condition would fail on this pair.
  db->exec(
      "INSERT INTO incidents (team_id, group_key, title, status, triggered_at, resolved_at, signature) VALUES "
      "(1, 'g', 't', 'resolved', 1, 2, 'HighLoad|'), (1, 'g', 't', 'triggered', 3, NULL, 'HighLoad|'), "
      "(2, 'g', 't', 'triggered', 3, NULL, 'DiskFull|')");

  db::Migrate(*db);

  EXPECT_EQ(db->queryRow("SELECT count(*) FROM alerts")->i64(0), 3);
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incidents")->i64(0), 3);
  for (const char* name :
       {"alerts_team_fingerprint_idx", "alerts_name_idx", "incidents_open_group_key_idx", "incidents_signature_idx"}) {
    SCOPED_TRACE(name);
    // An md5 call in the definition shows that the index now holds digests and not the text.
    EXPECT_NE(indexDef(*db, name).find("md5("), std::string::npos) << indexDef(*db, name);
  }

  struct Case {
    const char* name;
    std::string sql;
    const char* index;  // the index that refuses it; nullptr when accepted
  };
  // Shared by the cases below, so that a later row repeats exactly the text an earlier one stored.
  const std::string longText(10000, 'x');
  // clang-format off
  const std::vector<Case> cases = {
      {"same fingerprint in the team",
       "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at) VALUES (1, 'f1', 'n', 'firing', 1)",
       "alerts_team_fingerprint_idx"},
      {"a second open incident of the group",
       "INSERT INTO incidents (team_id, group_key, title, status, triggered_at) VALUES (1, 'g', 't', 'triggered', 4)",
       "incidents_open_group_key_idx"},
      {"a long fingerprint",
       "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at) VALUES (1, '" + longText +
           "', '" + longText + "', 'firing', 1)",
       nullptr},
      {"the same long fingerprint again",
       "INSERT INTO alerts (team_id, fingerprint, name, status, starts_at) VALUES (1, '" + longText +
           "', 'n', 'firing', 1)",
       "alerts_team_fingerprint_idx"},
      {"a long group key and signature",
       "INSERT INTO incidents (team_id, group_key, title, status, triggered_at, signature) VALUES (1, '" + longText +
           "', 't', 'triggered', 4, '" + longText + "')",
       nullptr},
      {"the same long group key open again",
       "INSERT INTO incidents (team_id, group_key, title, status, triggered_at) VALUES (1, '" + longText +
           "', 't', 'triggered', 5)",
       "incidents_open_group_key_idx"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run in order and accepted rows stay in the table. That is why the same long
    // fingerprint, and the same long group key, is accepted once and refused the next time.
    try {
      db->exec(c.sql);
      EXPECT_EQ(c.index, nullptr) << "accepted";
    } catch (const db::Error& e) {
      // An insert that should have been accepted ends the test here; going on would pass a null
      // pointer to find below.
      ASSERT_NE(c.index, nullptr) << e.what();
      EXPECT_TRUE(db::isUniqueViolation(e)) << e.what();
      // The message names the index that refused the row, so a violation of some other unique rule
      // does not pass for the expected one.
      EXPECT_NE(std::string(e.what()).find(c.index), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace mirvak::test
