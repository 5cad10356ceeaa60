// The stored data's own guards: constraints, unique indexes, cascades and
// the names that later migrations and ON CONFLICT targets rely on.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "db/db.h"
#include "support/testdb.h"

namespace mirvak::db {
namespace {

using test::TestDB;

// Users 1 and 2, teams 1 and 2, and for team 1: an integration, an alert,
// an open incident with group key "g", a dead-man switch, a rota day and an
// escalation policy with a level at position 0. Service account 1 has
// instance scope.
void seed(Pool& db) {
  // Callers pass a fresh TestDB and then rely on the fixed ids below, so calling this twice on one
  // database would stop at the first repeated id.
  PooledConn c = db.acquire();
  // The statements run parent first, because foreign keys are checked as each one ends: teams
  // before integrations, incidents and policies, and the policy before its level. Ids are given
  // explicitly so that tests can write 1 or 2 in their SQL. An explicit id does not advance a
  // sequence, so without the closing setval the next insert that omits the id would draw 1 and
  // fail on the primary key instead of the rule under test. After setval(..., 100) the next
  // generated id is 101.
  c.conn().execScript(R"sql(
    INSERT INTO users (id, username, email) VALUES (1, 'ann', 'ann@example.org'), (2, 'bob', 'bob@example.org');
    INSERT INTO teams (id, name, external_id) VALUES (1, 'ops', 'ns/ops'), (2, 'web', NULL);
    INSERT INTO integrations (id, team_id, kind, name, key_hash) VALUES (1, 1, 'alertmanager', 'prom', 'h1');
    INSERT INTO alerts (id, fingerprint, name, status, starts_at, team_id, integration_id)
      VALUES (1, 'f1', 'Disk', 'firing', 100, 1, 1);
    INSERT INTO incidents (id, group_key, title, status, triggered_at, team_id)
      VALUES (1, 'g', 'Disk', 'triggered', 100, 1);
    INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) VALUES (1, 'hb', 'alertname=HB', 60);
    INSERT INTO schedule_entries (user_id, date, team_id) VALUES (1, '2026-01-02', 1);
    INSERT INTO service_accounts (id, name, scope) VALUES (1, 'robot', 'instance');
    INSERT INTO escalation_policies (team_id) VALUES (1);
    INSERT INTO escalation_levels (id, team_id, "position", timeout_seconds) VALUES (1, 1, 0, 300);
    INSERT INTO user_identities (user_id, issuer, subject) VALUES (1, 'https://idp', 'sub-1');
    -- Explicit ids leave the sequences behind: move them past the seed.
    SELECT setval(pg_get_serial_sequence(t, 'id'), 100)
      FROM unnest(ARRAY['users', 'teams', 'integrations', 'alerts', 'incidents', 'service_accounts',
                        'escalation_levels']) AS t;
  )sql");
}

// Runs a table of statements against the seeded rows, each expected to break one named rule.
// Checking the name as well as the failure shows that the row was refused for the intended reason
// and that the constraint still carries that name.
TEST(Schema, ConstraintsRefuseBadRows) {
  TestDB db;
  seed(*db);
  struct Case {
    const char* sql;
    // Name of the constraint or unique index as PostgreSQL prints it in the error, without the
    // surrounding quotes.
    const char* constraint;
  };
  // Apart from the broken rule a row has to be acceptable, or another constraint would be reported
  // first. Many cases lean on the seed: fingerprint 'f1', group key 'g', key hash 'h1' and the
  // name 'robot' are duplicates only because seed() stored them. Two limits are tried from both
  // sides, repeat_count with 11 and -1, and max_uses with 0 and 101. The key hash case uses team 2
  // to show that a hash is unique across teams, while the duplicate integration name is tried
  // within team 1.
  const Case cases[] = {
      {"INSERT INTO alerts (fingerprint, name, status, starts_at, team_id) VALUES ('f2', '', 'pending', 1, 1)",
       "alerts_status_check"},
      {"INSERT INTO alerts (fingerprint, name, status, starts_at, team_id) VALUES ('f1', '', 'firing', 1, 1)",
       "alerts_team_fingerprint_idx"},
      {"INSERT INTO incidents (group_key, title, status, triggered_at, team_id) VALUES ('g', 't', 'triggered', 1, 1)",
       "incidents_open_group_key_idx"},
      {"INSERT INTO incidents (group_key, title, status, triggered_at, team_id) VALUES ('h', 't', 'open', 1, 1)",
       "incidents_status_check"},
      {"UPDATE incidents SET acknowledged_by = 1, acknowledged_by_service_account_id = 1 WHERE id = 1",
       "incidents_ack_actor_xor_chk"},
      {"INSERT INTO escalation_targets (level_id, kind, user_id) VALUES (1, 'oncall', 1)", "escalation_targets_check"},
      {"INSERT INTO escalation_targets (level_id, kind, user_id) VALUES (1, 'user', NULL)", "escalation_targets_check"},
      {"INSERT INTO escalation_policies (team_id, repeat_count) VALUES (2, 11)",
       "escalation_policies_repeat_count_check"},
      {"INSERT INTO escalation_policies (team_id, repeat_count) VALUES (2, -1)",
       "escalation_policies_repeat_count_check"},
      {"INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) VALUES (1, 1, 0)",
       "escalation_levels_timeout_seconds_check"},
      {"INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) VALUES (1, 0, 60)",
       "escalation_levels_team_id_position_key"},
      // A level belongs to a policy, not directly to a team.
      {"INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) VALUES (2, 0, 60)",
       "escalation_levels_team_id_fkey"},
      {"INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) VALUES (1, 'hb2', 'a=b', 0)",
       "deadman_switches_timeout_seconds_check"},
      {"INSERT INTO deadman_switches (team_id, name, matcher, timeout_seconds) VALUES (1, 'hb', 'a=b', 60)",
       "deadman_switches_team_name_key"},
      {"INSERT INTO invites (token_hash, team_id, role, expires_at, max_uses) VALUES ('t1', 1, 'member', 1, 0)",
       "invites_max_uses_check"},
      {"INSERT INTO invites (token_hash, team_id, role, expires_at, max_uses) VALUES ('t1', 1, 'member', 1, 101)",
       "invites_max_uses_check"},
      {"INSERT INTO invites (token_hash, team_id, role, expires_at) VALUES ('t1', 1, 'admin', 1)",
       "invites_role_check"},
      {"INSERT INTO service_accounts (name, scope, team_id) VALUES ('a', 'instance', 1)",
       "service_accounts_scope_team_id_chk"},
      {"INSERT INTO service_accounts (name, scope, team_id) VALUES ('a', 'team', NULL)",
       "service_accounts_scope_team_id_chk"},
      {"INSERT INTO service_accounts (name, scope) VALUES ('a', 'global')", "service_accounts_scope_check"},
      {"INSERT INTO service_accounts (name, scope) VALUES ('robot', 'instance')", "service_accounts_name_key"},
      {"INSERT INTO incident_events (incident_id, type, user_id, service_account_id) VALUES (1, 'note', 1, 1)",
       "incident_events_actor_xor_chk"},
      {"INSERT INTO incident_events (incident_id, type, user_id, actor_user_id, actor_service_account_id) "
       "VALUES (1, 'assigned', 2, 1, 1)",
       "incident_events_assign_actor_xor_chk"},
      {"INSERT INTO integrations (team_id, kind, name, key_hash) VALUES (1, 'webhook', 'x', 'h2')",
       "integrations_kind_check"},
      {"INSERT INTO integrations (team_id, kind, name, key_hash) VALUES (1, 'alertmanager', 'prom', 'h2')",
       "integrations_team_name_key"},
      {"INSERT INTO integrations (team_id, kind, name, key_hash) VALUES (2, 'alertmanager', 'x', 'h1')",
       "integrations_key_hash_key"},
      {"INSERT INTO notifications (incident_id, topic, kind, created_at, send_after) VALUES (1, 't', 'digest', 1, 1)",
       "notifications_kind_check"},
      {"INSERT INTO schedule_entries (user_id, date, team_id) VALUES (2, '2026-01-02', 1)",
       "schedule_entries_team_date_idx"},
      {"INSERT INTO team_members (team_id, user_id, role) VALUES (1, 1, 'admin')", "team_members_role_check"},
      {"INSERT INTO team_members (team_id, user_id, role, source) VALUES (1, 1, 'member', 'ldap')",
       "team_members_source_check"},
      {"INSERT INTO teams (name) VALUES ('ops')", "teams_name_key"},
      {"INSERT INTO teams (name, external_id) VALUES ('other', 'ns/ops')", "teams_external_id_key"},
      {"INSERT INTO users (username, email) VALUES ('ann', 'x@example.org')", "users_username_key"},
      {"INSERT INTO users (username, email) VALUES ('cid', 'ann@example.org')", "users_email_key"},
      {"INSERT INTO users (username, email, admin_source) VALUES ('cid', 'c@example.org', 'ldap')",
       "users_admin_source_check"},
      {"INSERT INTO user_identities (user_id, issuer, subject) VALUES (2, 'https://idp', 'sub-1')",
       "user_identities_issuer_subject_key"},
      {"INSERT INTO device_logins (device_hash, user_code, status, expires_at) VALUES ('d', 'c', 'maybe', 1)",
       "device_logins_status_check"},
  };
  // Each case gets its own transaction, because a failed statement leaves its transaction
  // unusable, as FailedStatementAbortsItsTransaction shows. Nothing here commits, so the cases do
  // not build on one another and their order does not matter.
  for (const Case& c : cases) {
    // Puts the SQL into any failure message. The constraint name alone would be ambiguous, since
    // some names, such as escalation_targets_check, are expected by two cases.
    SCOPED_TRACE(c.sql);
    Tx tx(*db);
    try {
      tx.exec(c.sql);
      // ADD_FAILURE records the problem and carries on, so one accepted row does not hide the
      // results of the cases after it.
      ADD_FAILURE() << "accepted; expected " << c.constraint;
    } catch (const Error& e) {
      // PostgreSQL puts the name in double quotes, and including them in the search stops a name
      // from matching as part of a longer one. A bare unique index such as
      // alerts_team_fingerprint_idx is reported in the same quoted form as a declared constraint,
      // so one check serves both.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.constraint + "\""), std::string::npos) << e.what();
      // SQLSTATE class 23 is integrity constraint violation: 23505 for unique, 23514 for check,
      // 23503 for foreign key. Comparing only the first two characters lets the table mix these
      // kinds without storing a code for each case.
      EXPECT_EQ(e.sqlstate.substr(0, 2), "23") << e.what();
    }
  }
}

// Follows one group key through the life of an incident: refused while an incident is open,
// allowed for another team, skipped by ON CONFLICT, and allowed again after resolution. The steps
// share one database and build on each other, so their order matters.
TEST(Schema, OneOpenIncidentPerTeamAndGroupKey) {
  TestDB db;
  seed(*db);
  // The team is the only parameter, so the same statement can be tried for team 1, where seed()
  // left an open incident with key 'g', and for team 2, which has none.
  const char* insert =
      "INSERT INTO incidents (group_key, title, status, triggered_at, team_id) VALUES ('g', 't', 'triggered', 2, $1)";
  try {
    db->exec(insert, 1);
    // FAIL leaves the test at once, unlike ADD_FAILURE. The later counts assume that this insert
    // was refused, so continuing would only add misleading failures.
    FAIL() << "second open incident accepted";
  } catch (const Error& e) {
    // Also exercises isUniqueViolation on a real server error, not one built by hand.
    EXPECT_TRUE(isUniqueViolation(e));
  }
  // exec returns the number of affected rows, so 1 means that the incident was stored. Team 2 now
  // has an open 'g' of its own, which is why the final count filters by team.
  EXPECT_EQ(db->exec(insert, 2), 1) << "another team may use the same key";

  // The index is the conflict target of the grouping insert.
  auto r = db->query(
      "INSERT INTO incidents (group_key, title, status, triggered_at, team_id) VALUES ('g', 't', 'triggered', 3, 1) "
      "ON CONFLICT (team_id, md5(group_key)) WHERE resolved_at IS NULL DO NOTHING RETURNING id");
  // With DO NOTHING, RETURNING yields a row only when one was inserted, so an empty result means
  // that the open incident was found. The conflict target has to match a unique index in its
  // columns, its md5 expression and its predicate. If the index changed in one of these,
  // PostgreSQL would find no arbiter index and raise an error instead of skipping the row.
  EXPECT_TRUE(r.empty());

  // Setting resolved_at is what frees the key: the index covers only rows where it is null. The
  // status column is not part of that predicate, so changing the status alone would leave the key
  // taken.
  db->exec("UPDATE incidents SET status = 'resolved', resolved_at = 5 WHERE id = 1");
  EXPECT_EQ(db->exec(insert, 1), 1) << "a new incident opens once the old one resolved";
  // The two rows are the resolved incident from the seed and the one just opened. The ON CONFLICT
  // attempt added nothing, and team 2's row is filtered out.
  EXPECT_EQ(db->query("SELECT count(*) FROM incidents WHERE team_id = 1 AND group_key = 'g'")[0].i64(0), 2);
}

// Pins down the transaction behaviour that callers of Tx depend on: after one failing statement,
// later statements are refused and earlier ones are undone as well.
TEST(Schema, FailedStatementAbortsItsTransaction) {
  TestDB db;
  seed(*db);
  {
    // The inner block ends the transaction before the checks below, which go through the pool and
    // must see the state after the rollback.
    Tx tx(*db);
    // This statement is valid and succeeds. It is here so that the rollback has something to undo,
    // because the failing update by itself would change nothing.
    tx.exec("INSERT INTO teams (name) VALUES ('new')");
    EXPECT_THROW(tx.exec("UPDATE alerts SET status = 'gone' WHERE id = 1"), Error);
    try {
      // Harmless SQL, chosen so that the only possible reason for refusal is the state of the
      // transaction.
      tx.exec("SELECT 1");
      ADD_FAILURE() << "statement ran in an aborted transaction";
    } catch (const Error& e) {
      // 25P02 is in_failed_sql_transaction. The exact code is compared because an error of another
      // kind, such as a lost connection, would also land in this catch.
      EXPECT_EQ(e.sqlstate, "25P02");
    }
  }
  // Zero shows that the successful insert went away with the failed update.
  EXPECT_EQ(db->query("SELECT count(*) FROM teams WHERE name = 'new'")[0].i64(0), 0);
  EXPECT_EQ(db->query("SELECT status FROM alerts WHERE id = 1")[0].text(0), "firing");
}

// Puts a row in each table that hangs off team 1, deletes the team with one statement and checks
// both sides: what has to disappear, and what has to stay because it belongs to team 2, to the
// instance or to no team.
TEST(Schema, DeletingATeamTakesEverythingOfIt) {
  TestDB db;
  seed(*db);
  PooledConn c = db->acquire();
  // Fills the dependent tables that seed() leaves empty, since a count of zero afterwards proves
  // nothing for a table that never had a row. The member and the incident of team 2 are there to
  // survive and would expose a cascade that reaches too far. The key for 'team-bot' looks up its
  // account by name because that id comes from the sequence.
  c.conn().execScript(R"sql(
    INSERT INTO incident_alerts (incident_id, alert_id) VALUES (1, 1);
    INSERT INTO incident_events (incident_id, type, alert_id) VALUES (1, 'alert_firing', 1);
    INSERT INTO incident_ack_tokens (token_hash, incident_id, user_id, created_at, expires_at) VALUES ('a', 1, 1, 1, 2);
    INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after)
      VALUES (1, 1, 't', 'triggered', 1, 1);
    INSERT INTO invites (token_hash, team_id, role, created_by, expires_at) VALUES ('i', 1, 'member', 1, 9);
    INSERT INTO team_members (team_id, user_id, role) VALUES (1, 1, 'owner'), (2, 2, 'owner');
    INSERT INTO service_accounts (name, scope, team_id) VALUES ('team-bot', 'team', 1);
    INSERT INTO service_account_keys (service_account_id, key_hash, name)
      SELECT id, 'k', 'key' FROM service_accounts WHERE name = 'team-bot';
    INSERT INTO escalation_targets (level_id, kind, user_id) VALUES (1, 'user', 2);
    INSERT INTO incidents (group_key, title, status, triggered_at, team_id) VALUES ('g', 'other team', 'triggered', 1, 2);
  )sql");

  // The count covers only the teams row, not the rows removed by cascade, so 1 is right however
  // much goes with it. Some rows are several steps away: the escalation target goes because its
  // level goes, the level because its policy goes, and the policy because the team goes.
  EXPECT_EQ(c.exec("DELETE FROM teams WHERE id = 1"), 1);

  // In these tables every row belonged to team 1, directly or through a parent, so they must end
  // up completely empty. Tables with survivors, such as incidents and team_members, are checked
  // separately below. A new table that depends on teams needs a row in the setup as well as an
  // entry here.
  const char* gone[] = {"alerts",
                        "incident_alerts",
                        "incident_events",
                        "incident_ack_tokens",
                        "notifications",
                        "integrations",
                        "deadman_switches",
                        "invites",
                        "schedule_entries",
                        "escalation_policies",
                        "escalation_levels",
                        "escalation_targets",
                        "service_account_keys"};
  for (const char* table : gone) {
    // A table name cannot be sent as a query parameter, so it is joined into the text. The names
    // come only from the fixed array above.
    EXPECT_EQ(c.query(std::string("SELECT count(*) FROM ") + table)[0].i64(0), 0) << table;
  }
  EXPECT_EQ(c.query("SELECT title FROM incidents")[0].text(0), "other team");
  EXPECT_EQ(c.query("SELECT count(*) FROM team_members")[0].i64(0), 1) << "team 2's member stays";
  // Of the two accounts, 'team-bot' goes with its team and the seeded 'robot', which has no team,
  // remains.
  EXPECT_EQ(c.query("SELECT count(*) FROM service_accounts")[0].i64(0), 1) << "instance account stays";
  // Users are linked to teams only through other rows, so losing a membership, a rota day or an
  // escalation target must not remove the person.
  EXPECT_EQ(c.query("SELECT count(*) FROM users")[0].i64(0), 2);
}

// The counterpart of the team test: deleting a user, service account, alert or integration clears
// the references held by incidents, events and alerts but keeps those rows, while rows that are
// the user's own are removed.
TEST(Schema, DeletingPeopleAndSourcesKeepsTheRecord) {
  TestDB db;
  seed(*db);
  PooledConn c = db->acquire();
  // Two events are needed because one event may not name both a user and a service account. The
  // first covers the user and alert references, the second the service account reference.
  c.conn().execScript(R"sql(
    INSERT INTO incident_events (incident_id, type, user_id, alert_id) VALUES (1, 'acknowledged', 1, 1);
    INSERT INTO incident_events (incident_id, type, service_account_id) VALUES (1, 'note', 1);
    UPDATE incidents SET acknowledged_by = 1, assigned_to = 1 WHERE id = 1;
    INSERT INTO api_keys (user_id, key_hash, name) VALUES (1, 'k', 'cli');
    INSERT INTO sessions (token_hash, user_id, created_at, last_seen_at, expires_at) VALUES ('s', 1, 1, 1, 2);
  )sql");
  // The integration goes first, while alert 1 still exists. Once the alert is deleted below there
  // would be no row left in which to see integration_id become null.
  c.exec("DELETE FROM integrations WHERE id = 1");
  EXPECT_TRUE(c.query("SELECT integration_id FROM alerts WHERE id = 1")[0].isNull(0));
  c.exec("DELETE FROM service_accounts WHERE id = 1");
  c.exec("DELETE FROM alerts WHERE id = 1");
  c.exec("DELETE FROM users WHERE id = 1");

  // Both events survive with their references cleared: the first lost its user and alert, the
  // second its service account. This also shows that incident_events_actor_xor_chk, despite its
  // name, has to accept a row with neither actor. If it demanded exactly one, clearing the
  // reference would violate it and the delete would fail.
  EXPECT_EQ(c.query("SELECT count(*) FROM incident_events WHERE user_id IS NULL AND service_account_id IS NULL "
                    "AND alert_id IS NULL")[0]
                .i64(0),
            2);
  auto inc = c.query("SELECT acknowledged_by, assigned_to FROM incidents WHERE id = 1");
  // An assertion, because the next lines index the first row, which would not exist if deleting
  // the user had taken the incident along.
  ASSERT_EQ(inc.size(), 1);
  EXPECT_TRUE(inc[0].isNull(0));
  EXPECT_TRUE(inc[0].isNull(1));
  // The setup gave user 1 a row in each of these tables, through the script above or through
  // seed(), and user 2 has none, so whole-table counts of zero are enough.
  for (const char* table : {"api_keys", "sessions", "user_identities", "schedule_entries"}) {
    EXPECT_EQ(c.query(std::string("SELECT count(*) FROM ") + table)[0].i64(0), 0) << table;
  }
}

// Skips seed() on purpose: the identity check needs a sequence that has not been used, and seed()
// moves it to 100.
TEST(Schema, DefaultsFillOmittedColumns) {
  TestDB db;
  // Reading the clock inside the same statement compares created_at with the database's own time,
  // so neither a clock difference between the test host and the server nor a slow run matters.
  auto r = db->queryRow(
      "WITH t AS (INSERT INTO teams (name) VALUES ('ops') RETURNING id, created_at) "
      "SELECT id, created_at, floor(extract(epoch FROM now()))::bigint FROM t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i64(0), 1) << "identity starts at 1";
  // One second of slack allows for rounding: at 100.7 a default that casts to an integer stores
  // 101, while floor gives 100. A value in milliseconds would miss by far more.
  EXPECT_LE(std::abs(r->i64(1) - r->i64(2)), 1) << "created_at is the epoch in whole seconds";

  // The id column must accept an explicit value, which seed() needs too; an identity declared
  // GENERATED ALWAYS would refuse it. The row also gives the incident below a team to refer to.
  db->exec("INSERT INTO teams (id, name) VALUES (7, 'explicit')");
  // RETURNING reads back columns that the insert did not mention, so the values checked below come
  // from the table definition alone.
  auto inc = db->queryRow(
      "INSERT INTO incidents (group_key, title, status, triggered_at, team_id) VALUES ('g', 't', 'triggered', 1, 7) "
      "RETURNING group_labels, escalation_level, escalation_round, signature, severity");
  // The default is an empty JSON object, not SQL NULL, so readers can parse the column without a
  // null case.
  EXPECT_EQ(inc->jsonb(0), boost::json::value(boost::json::object{}));
  EXPECT_EQ(inc->i64(1), 0);
  EXPECT_EQ(inc->i64(2), 0);
  // signature defaults to an empty string while severity, checked next, stays null. Code that
  // tests for a missing value has to treat the two columns differently.
  EXPECT_EQ(inc->text(3), "");
  EXPECT_TRUE(inc->isNull(4));
  auto user = db->queryRow("INSERT INTO users (username, email) VALUES ('a', 'a@x') RETURNING is_admin, admin_source");
  EXPECT_FALSE(user->boolean(0));
  EXPECT_EQ(user->text(1), "manual");
}

// Compares the catalog with a complete list in both directions: a missing, renamed or changed
// entry fails, and so does one that was added without being listed. A migration that touches a
// constraint or a btree index therefore has to update the list too. Only the catalogs are read, so
// no rows are seeded.
TEST(Schema, EveryNamedConstraintAndIndexExists) {
  TestDB db;
  // table, name, kind (p primary, u unique, c check, f foreign key, i index,
  // U unique index), on-delete action of a foreign key (c cascade, n set null)
  struct Named {
    const char* table;
    const char* name;
    // The difference between u and U matters to SQL that names its target: ON CONFLICT ON
    // CONSTRAINT accepts a declared constraint but not a bare unique index. Names do not reveal
    // it: teams_name_key is a constraint, whereas users_email_key is an index, as it must be
    // because it has a predicate.
    char kind;
    // A space for everything that is not a foreign key, matching what the catalog query below
    // returns.
    char onDelete;
  };
  const Named names[] = {
      {"alerts", "alerts_pkey", 'p', ' '},
      {"alerts", "alerts_status_check", 'c', ' '},
      {"alerts", "alerts_integration_id_fkey", 'f', 'n'},
      {"alerts", "alerts_team_id_fkey", 'f', 'c'},
      {"alerts", "alerts_archived_at_idx", 'i', ' '},
      {"alerts", "alerts_integration_idx", 'i', ' '},
      {"alerts", "alerts_name_idx", 'i', ' '},
      {"alerts", "alerts_received_at_idx", 'i', ' '},
      {"alerts", "alerts_status_idx", 'i', ' '},
      {"alerts", "alerts_team_fingerprint_idx", 'U', ' '},
      {"alerts", "alerts_team_received_idx", 'i', ' '},
      {"api_keys", "api_keys_pkey", 'p', ' '},
      {"api_keys", "api_keys_key_hash_key", 'u', ' '},
      {"api_keys", "api_keys_user_id_fkey", 'f', 'c'},
      {"deadman_switches", "deadman_switches_pkey", 'p', ' '},
      {"deadman_switches", "deadman_switches_timeout_seconds_check", 'c', ' '},
      {"deadman_switches", "deadman_switches_team_id_fkey", 'f', 'c'},
      {"deadman_switches", "deadman_switches_team_idx", 'i', ' '},
      {"deadman_switches", "deadman_switches_team_name_key", 'U', ' '},
      {"checks", "checks_pkey", 'p', ' '},
      {"checks", "checks_token_hash_key", 'u', ' '},
      {"checks", "checks_team_name_key", 'u', ' '},
      {"checks", "checks_period_check", 'c', ' '},
      {"checks", "checks_team_id_fkey", 'f', 'c'},
      {"device_logins", "device_logins_pkey", 'p', ' '},
      {"device_logins", "device_logins_user_code_key", 'u', ' '},
      {"device_logins", "device_logins_status_check", 'c', ' '},
      {"device_logins", "device_logins_user_id_fkey", 'f', 'c'},
      {"device_logins", "device_logins_expires_idx", 'i', ' '},
      {"escalation_levels", "escalation_levels_pkey", 'p', ' '},
      {"escalation_levels", "escalation_levels_team_id_position_key", 'u', ' '},
      {"escalation_levels", "escalation_levels_timeout_seconds_check", 'c', ' '},
      {"escalation_levels", "escalation_levels_team_id_fkey", 'f', 'c'},
      {"escalation_policies", "escalation_policies_pkey", 'p', ' '},
      {"escalation_policies", "escalation_policies_repeat_count_check", 'c', ' '},
      {"escalation_policies", "escalation_policies_team_id_fkey", 'f', 'c'},
      {"escalation_targets", "escalation_targets_pkey", 'p', ' '},
      {"escalation_targets", "escalation_targets_check", 'c', ' '},
      {"escalation_targets", "escalation_targets_kind_check", 'c', ' '},
      {"escalation_targets", "escalation_targets_level_id_fkey", 'f', 'c'},
      {"escalation_targets", "escalation_targets_user_id_fkey", 'f', 'c'},
      {"escalation_targets", "escalation_targets_level_idx", 'i', ' '},
      {"incident_ack_tokens", "incident_ack_tokens_pkey", 'p', ' '},
      {"incident_ack_tokens", "incident_ack_tokens_incident_id_fkey", 'f', 'c'},
      {"incident_ack_tokens", "incident_ack_tokens_user_id_fkey", 'f', 'c'},
      {"incident_ack_tokens", "incident_ack_tokens_expires_idx", 'i', ' '},
      {"incident_alerts", "incident_alerts_pkey", 'p', ' '},
      {"incident_alerts", "incident_alerts_alert_id_fkey", 'f', 'c'},
      {"incident_alerts", "incident_alerts_incident_id_fkey", 'f', 'c'},
      {"incident_alerts", "incident_alerts_alert_id_idx", 'i', ' '},
      {"incident_events", "incident_events_pkey", 'p', ' '},
      {"incident_events", "incident_events_actor_xor_chk", 'c', ' '},
      {"incident_events", "incident_events_assign_actor_xor_chk", 'c', ' '},
      {"incident_events", "incident_events_actor_service_account_id_fkey", 'f', 'n'},
      {"incident_events", "incident_events_actor_user_id_fkey", 'f', 'n'},
      {"incident_events", "incident_events_alert_id_fkey", 'f', 'n'},
      {"incident_events", "incident_events_incident_id_fkey", 'f', 'c'},
      {"incident_events", "incident_events_service_account_id_fkey", 'f', 'n'},
      {"incident_events", "incident_events_user_id_fkey", 'f', 'n'},
      {"incident_events", "incident_events_actor_service_account_id_idx", 'i', ' '},
      {"incident_events", "incident_events_actor_user_id_idx", 'i', ' '},
      {"incident_events", "incident_events_incident_idx", 'i', ' '},
      {"incident_events", "incident_events_service_account_id_idx", 'i', ' '},
      {"maintenance_windows", "maintenance_windows_pkey", 'p', ' '},
      {"maintenance_windows", "maintenance_windows_span_check", 'c', ' '},
      {"maintenance_windows", "maintenance_windows_team_id_fkey", 'f', 'c'},
      {"maintenance_windows", "maintenance_windows_created_by_fkey", 'f', 'n'},
      {"maintenance_windows", "maintenance_windows_team_end_idx", 'i', ' '},
      {"maintenance_holds", "maintenance_holds_pkey", 'p', ' '},
      {"maintenance_holds", "maintenance_holds_window_id_fkey", 'f', 'c'},
      {"maintenance_holds", "maintenance_holds_incident_id_fkey", 'f', 'c'},
      {"maintenance_holds", "maintenance_holds_unreleased_idx", 'i', ' '},
      {"incidents", "incidents_pkey", 'p', ' '},
      {"incidents", "incidents_ack_actor_xor_chk", 'c', ' '},
      {"incidents", "incidents_status_check", 'c', ' '},
      {"incidents", "incidents_acknowledged_by_fkey", 'f', 'n'},
      {"incidents", "incidents_acknowledged_by_service_account_id_fkey", 'f', 'n'},
      {"incidents", "incidents_assigned_to_fkey", 'f', 'n'},
      {"incidents", "incidents_team_id_fkey", 'f', 'c'},
      {"incidents", "incidents_acknowledged_by_service_account_id_idx", 'i', ' '},
      {"incidents", "incidents_archived_at_idx", 'i', ' '},
      {"incidents", "incidents_escalation_idx", 'i', ' '},
      {"incidents", "incidents_open_group_key_idx", 'U', ' '},
      {"incidents", "incidents_signature_idx", 'i', ' '},
      {"incidents", "incidents_status_idx", 'i', ' '},
      {"incidents", "incidents_team_triggered_idx", 'i', ' '},
      {"incidents", "incidents_triggered_at_idx", 'i', ' '},
      {"integrations", "integrations_pkey", 'p', ' '},
      {"integrations", "integrations_key_hash_key", 'u', ' '},
      {"integrations", "integrations_kind_check", 'c', ' '},
      {"integrations", "integrations_team_id_fkey", 'f', 'c'},
      {"integrations", "integrations_team_idx", 'i', ' '},
      {"integrations", "integrations_team_name_key", 'U', ' '},
      {"invites", "invites_pkey", 'p', ' '},
      {"invites", "invites_token_hash_key", 'u', ' '},
      {"invites", "invites_max_uses_check", 'c', ' '},
      {"invites", "invites_role_check", 'c', ' '},
      {"invites", "invites_created_by_fkey", 'f', 'n'},
      {"invites", "invites_team_id_fkey", 'f', 'c'},
      {"invites", "invites_team_idx", 'i', ' '},
      {"notifications", "notifications_pkey", 'p', ' '},
      {"notifications", "notifications_kind_check", 'c', ' '},
      {"notifications", "notifications_incident_id_fkey", 'f', 'c'},
      {"notifications", "notifications_user_id_fkey", 'f', 'n'},
      {"notifications", "notifications_incident_idx", 'i', ' '},
      {"notifications", "notifications_pending_idx", 'i', ' '},
      {"notifications", "notifications_channel_check", 'c', ' '},
      {"notifications", "notifications_contact_method_id_fkey", 'f', 'n'},
      {"notifications", "notifications_chat_hook_id_fkey", 'f', 'c'},
      {"notifications", "notifications_dead_idx", 'i', ' '},
      {"contact_methods", "contact_methods_pkey", 'p', ' '},
      {"contact_methods", "contact_methods_kind_check", 'c', ' '},
      {"contact_methods", "contact_methods_user_id_fkey", 'f', 'c'},
      {"contact_methods", "contact_methods_user_idx", 'i', ' '},
      {"notification_rules", "notification_rules_pkey", 'p', ' '},
      {"notification_rules", "notification_rules_delay_check", 'c', ' '},
      {"notification_rules", "notification_rules_user_id_fkey", 'f', 'c'},
      {"notification_rules", "notification_rules_contact_method_id_fkey", 'f', 'c'},
      {"notification_rules", "notification_rules_method_idx", 'i', ' '},
      {"chat_hooks", "chat_hooks_pkey", 'p', ' '},
      {"chat_hooks", "chat_hooks_kind_check", 'c', ' '},
      {"chat_hooks", "chat_hooks_team_id_fkey", 'f', 'c'},
      {"chat_hooks", "chat_hooks_team_idx", 'i', ' '},
      {"oidc_logins", "oidc_logins_pkey", 'p', ' '},
      {"oidc_logins", "oidc_logins_link_session_id_fkey", 'f', 'c'},
      {"oidc_logins", "oidc_logins_expires_idx", 'i', ' '},
      {"rate_limit_counters", "rate_limit_counters_pkey", 'p', ' '},
      {"calendar_feeds", "calendar_feeds_pkey", 'p', ' '},
      {"calendar_feeds", "calendar_feeds_owner_check", 'c', ' '},
      {"calendar_feeds", "calendar_feeds_token_hash_key", 'u', ' '},
      {"calendar_feeds", "calendar_feeds_user_id_fkey", 'f', 'c'},
      {"calendar_feeds", "calendar_feeds_team_id_fkey", 'f', 'c'},
      {"calendar_feeds", "calendar_feeds_user_idx", 'U', ' '},
      {"calendar_feeds", "calendar_feeds_team_idx", 'U', ' '},
      {"notifications", "notifications_subject_check", 'c', ' '},
      {"rotations", "rotations_pkey", 'p', ' '},
      {"rotations", "rotations_shift_check", 'c', ' '},
      {"rotations", "rotations_restrict_check", 'c', ' '},
      {"rotations", "rotations_team_id_fkey", 'f', 'c'},
      {"rotations", "rotations_team_idx", 'i', ' '},
      {"test_pages", "test_pages_pkey", 'p', ' '},
      {"test_pages", "test_pages_token_hash_key", 'u', ' '},
      {"test_pages", "test_pages_user_id_fkey", 'f', 'c'},
      {"test_pages", "test_pages_user_idx", 'i', ' '},
      {"test_pages", "test_pages_expires_idx", 'i', ' '},
      {"schedule_overrides", "schedule_overrides_pkey", 'p', ' '},
      {"schedule_overrides", "schedule_overrides_range_check", 'c', ' '},
      {"schedule_overrides", "schedule_overrides_team_id_fkey", 'f', 'c'},
      {"schedule_overrides", "schedule_overrides_user_id_fkey", 'f', 'c'},
      {"schedule_overrides", "schedule_overrides_created_by_fkey", 'f', 'n'},
      {"schedule_overrides", "schedule_overrides_team_end_idx", 'i', ' '},
      {"shift_notices", "shift_notices_pkey", 'p', ' '},
      {"shift_notices", "shift_notices_team_id_fkey", 'f', 'c'},
      {"shift_notices", "shift_notices_user_id_fkey", 'f', 'c'},
      {"users", "users_shift_notice_minutes_check", 'c', ' '},
      {"schedule_entries", "schedule_entries_pkey", 'p', ' '},
      {"schedule_entries", "schedule_entries_team_id_fkey", 'f', 'c'},
      {"schedule_entries", "schedule_entries_user_id_fkey", 'f', 'c'},
      {"schedule_entries", "schedule_entries_date_idx", 'i', ' '},
      {"schedule_entries", "schedule_entries_team_date_idx", 'U', ' '},
      {"service_account_keys", "service_account_keys_pkey", 'p', ' '},
      {"service_account_keys", "service_account_keys_key_hash_key", 'u', ' '},
      {"service_account_keys", "service_account_keys_service_account_id_fkey", 'f', 'c'},
      {"service_account_keys", "service_account_keys_service_account_id_idx", 'i', ' '},
      {"service_accounts", "service_accounts_pkey", 'p', ' '},
      {"service_accounts", "service_accounts_name_key", 'u', ' '},
      {"service_accounts", "service_accounts_scope_check", 'c', ' '},
      {"service_accounts", "service_accounts_scope_team_id_chk", 'c', ' '},
      {"service_accounts", "service_accounts_created_by_fkey", 'f', 'n'},
      {"service_accounts", "service_accounts_team_id_fkey", 'f', 'c'},
      {"service_accounts", "service_accounts_team_id_idx", 'i', ' '},
      {"sessions", "sessions_pkey", 'p', ' '},
      {"sessions", "sessions_token_hash_key", 'u', ' '},
      {"sessions", "sessions_user_id_fkey", 'f', 'c'},
      {"sessions", "idx_sessions_user", 'i', ' '},
      {"settings", "settings_pkey", 'p', ' '},
      {"team_members", "team_members_pkey", 'p', ' '},
      {"team_members", "team_members_role_check", 'c', ' '},
      {"team_members", "team_members_source_check", 'c', ' '},
      {"team_members", "team_members_team_id_fkey", 'f', 'c'},
      {"team_members", "team_members_user_id_fkey", 'f', 'c'},
      {"team_members", "team_members_user_idx", 'i', ' '},
      {"teams", "teams_pkey", 'p', ' '},
      {"teams", "teams_name_key", 'u', ' '},
      {"teams", "teams_external_id_key", 'u', ' '},
      {"user_identities", "user_identities_pkey", 'p', ' '},
      {"user_identities", "user_identities_issuer_subject_key", 'u', ' '},
      {"user_identities", "user_identities_user_id_fkey", 'f', 'c'},
      {"user_identities", "user_identities_user_idx", 'i', ' '},
      {"users", "users_pkey", 'p', ' '},
      {"users", "users_email_key", 'U', ' '},
      {"users", "users_username_key", 'u', ' '},
      {"users", "users_admin_source_check", 'c', ' '},
      {"users", "users_invited_via_fkey", 'f', 'n'},
      {"users", "users_is_admin_idx", 'i', ' '},
  };
  // Entries are compared as whole tuples, so a constraint that keeps its name but changes its
  // table, kind or delete action counts as missing.
  std::set<std::tuple<std::string, std::string, char, char>> have;
  // The delete action is part of what is compared, so a foreign key recreated without ON DELETE
  // would come back as 'a' (no action) and match neither 'c' nor 'n' in the list.
  for (Row r : db->query("SELECT conrelid::regclass::text, conname, contype::text, "
                         "       CASE WHEN contype = 'f' THEN confdeltype::text ELSE ' ' END "
                         "FROM pg_constraint WHERE connamespace = 'public'::regnamespace")) {
    // Taking the first character is valid for the last column because the query substitutes a
    // space, not an empty string, when there is no delete action.
    have.emplace(r.text(0), r.text(1), r.text(2)[0], r.text(3)[0]);
  }
  // Indexes that back a constraint are left out, since the first query already found them under
  // the constraint's name. Otherwise teams_name_key would be present twice, as 'u' and as 'U', and
  // the size check would fail. Only btree indexes are considered, so an index of another type
  // neither needs an entry nor upsets the count.
  for (Row r : db->query("SELECT c.relname, i.relname, x.indisunique FROM pg_index x "
                         "JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class c ON c.oid = x.indrelid "
                         "WHERE c.relnamespace = 'public'::regnamespace "
                         "AND i.relam = (SELECT oid FROM pg_am WHERE amname = 'btree') "
                         "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = x.indexrelid)")) {
    have.emplace(r.text(0), r.text(1), r.boolean(2) ? 'U' : 'i', ' ');
  }
  // This loop finds what is missing and the size check after it finds what is extra; both are
  // needed. A renamed index leaves the size unchanged but fails here, while a newly added one
  // passes here and makes the set one too large.
  for (const Named& n : names) {
    EXPECT_TRUE(have.count({n.table, n.name, n.kind, n.onDelete}))
        << n.table << "." << n.name << " (" << n.kind << n.onDelete << ")";
  }
  // Nothing beyond the list and the migration table's own key.
  EXPECT_EQ(have.size(), std::size(names) + 1);

  // The partial indexes keep exactly their predicates.
  struct Partial {
    const char* index;
    // The text as PostgreSQL prints it back, with its own parentheses and casts, not as a
    // migration wrote it. A comparison with a string appears as 'triggered'::text, and a bare
    // boolean column has no parentheses.
    const char* predicate;
  };
  // The predicates decide which rows a unique index guards. users_email_key covers only verified
  // addresses, so the duplicate email case in ConstraintsRefuseBadRows, which never sets
  // email_verified, also depends on that column defaulting to true.
  const Partial partials[] = {
      {"alerts_integration_idx", "WHERE (integration_id IS NOT NULL)"},
      {"calendar_feeds_team_idx", "WHERE (team_id IS NOT NULL)"},
      {"calendar_feeds_user_idx", "WHERE (user_id IS NOT NULL)"},
      {"incidents_escalation_idx", "WHERE ((resolved_at IS NULL) AND (status = 'triggered'::text))"},
      {"incidents_open_group_key_idx", "WHERE (resolved_at IS NULL)"},
      {"maintenance_holds_unreleased_idx", "WHERE (released_at IS NULL)"},
      {"notifications_pending_idx", "WHERE (sent_at IS NULL)"},
      {"notifications_dead_idx", "WHERE ((sent_at IS NULL) AND (skipped_at IS NULL))"},
      {"users_email_key", "WHERE email_verified"},
      {"users_is_admin_idx", "WHERE is_admin"},
  };
  for (const Partial& p : partials) {
    auto def = db->queryRow("SELECT indexdef FROM pg_indexes WHERE indexname = $1", p.index);
    // Fatal, because def is dereferenced on the next line and holds nothing if the index is gone.
    ASSERT_TRUE(def) << p.index;
    // The WHERE clause is the last part of an index definition, so comparing the end is enough to
    // check the whole predicate. The indexed columns come before it and are not compared here.
    EXPECT_TRUE(def->text(0).ends_with(p.predicate)) << def->text(0);
  }
  // Catches the opposite change, an index that gained a predicate without being listed; its name
  // and kind would still pass the checks above. This count is not limited to btree, so a partial
  // index of another type has to be listed as well. std::ssize is used because it is signed, like
  // the value from i64.
  EXPECT_EQ(
      db->query("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexdef LIKE '% WHERE %'")[0].i64(0),
      std::ssize(partials));
}

}  // namespace
}  // namespace mirvak::db
