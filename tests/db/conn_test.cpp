// The libpq wrapper: errors, parameters, rows, statement preparation.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>

#include "core/strings.h"
#include "db/db.h"
#include "support/silent_listener.h"
#include "support/testdb.h"

namespace mirvak::db {
namespace {

using test::TestDB;

TEST(SqlArgs, PlaceholdersFollowPositions) {
  sqlArgs a;
  EXPECT_EQ(a.add(int64_t{7}), "$1");
  EXPECT_EQ(a.add(std::string("x")), "$2");
  // Numbering runs on across add and addList: the list takes one placeholder per element, here
  // three.
  EXPECT_EQ(a.addList(std::vector<int64_t>{10, 11, 12}), "$3, $4, $5");
  // An empty list uses up no number and yields empty text. PostgreSQL rejects "IN ()", so a caller
  // has to deal with an empty list before building such a clause.
  EXPECT_EQ(a.addList(std::vector<int64_t>{}), "");
  ASSERT_EQ(a.all().size(), 5u);
  EXPECT_EQ(a.all()[0].text, "7");
  EXPECT_EQ(a.all()[1].text, "x");
  // Values are kept as text, at an index one below their placeholder: $5 is all()[4], the last
  // list element.
  EXPECT_EQ(a.all()[4].text, "12");
}

TEST(SqlArgs, BuiltStatementRuns) {
  TestDB db;
  sqlArgs a;
  // C++ does not fix whether addList or add runs first here. The statement is right either way,
  // because a placeholder gets its number when its value is stored.
  std::string sql = "SELECT count(*) FROM (VALUES (1), (2), (3), (4)) v(x) WHERE x IN (" +
                    a.addList(std::vector<int64_t>{2, 4}) + ") OR x = " + a.add(int64_t{1});
  EXPECT_EQ(db->queryArgs(sql, a.all())[0].i64(0), 3);
}

TEST(Errors, UniqueViolationIsSeenThroughWrapping) {
  TestDB db;
  db->exec("INSERT INTO teams (name) VALUES ($1)", "ops");
  try {
    db->exec("INSERT INTO teams (name) VALUES ($1)", "ops");
    FAIL() << "duplicate accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate, "23505");
    EXPECT_STREQ(e.what(), "duplicate key value violates unique constraint \"teams_name_key\"");
    EXPECT_TRUE(isUniqueViolation(e));

    // wrap returns a new Error with the step put in front of the message. The sqlstate has to be
    // carried over, or the caller could no longer recognise the violation.
    Error once = wrap("create team", e);
    EXPECT_STREQ(once.what(), "create team: duplicate key value violates unique constraint \"teams_name_key\"");
    EXPECT_TRUE(isUniqueViolation(once));

    try {
      try {
        throw once;
      } catch (...) {
        // No exception is passed in, so this call belongs inside a catch block, where the current
        // exception can be found. Prefixes pile up with the outermost first.
        rethrowWrapped("handler");
      }
    } catch (const Error& twice) {
      EXPECT_TRUE(hasPrefix(twice.what(), "handler: create team: duplicate key"));
      EXPECT_TRUE(isUniqueViolation(twice));
    }

    try {
      // The handler for e is still active, so throw_with_nested attaches e to the new
      // runtime_error. That outer type has no sqlstate, so isUniqueViolation must look through the
      // nesting.
      std::throw_with_nested(std::runtime_error("outer"));
    } catch (const std::exception& nested) {
      EXPECT_TRUE(isUniqueViolation(nested));
    }
  }
}

TEST(Errors, OtherFailuresAreNotUniqueViolations) {
  TestDB db;
  try {
    // PostgreSQL tests check constraints before foreign keys, so the bad status gives 23514
    // whether or not a team 1 exists.
    db->exec("INSERT INTO alerts (fingerprint, name, status, starts_at, team_id) VALUES ('f', '', 'x', 0, 1)");
    FAIL() << "bad status accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate, "23514");
    EXPECT_FALSE(isUniqueViolation(e));
    EXPECT_FALSE(isUniqueViolation(wrap("step", e)));
  }
  // Only the sqlstate of an Error counts, not the same digits in a message; an Error without that
  // code is not a violation either.
  EXPECT_FALSE(isUniqueViolation(std::runtime_error("23505")));
  EXPECT_FALSE(isUniqueViolation(Error("pool closed")));
}

TEST(Errors, ServerErrorIsOneLinePrimaryMessage) {
  TestDB db;
  try {
    db->query("SELEC 1");
    FAIL() << "syntax error accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate, "42601");
    // libpq's full error text also has a severity prefix and lines that mark the position; what()
    // must hold none of these.
    EXPECT_STREQ(e.what(), "syntax error at or near \"SELEC\"");
  }
  // A failing multi-statement script reports the failing statement's message.
  auto c = db->acquire();
  try {
    // The first statement succeeds and the second fails, so the error has to be picked up from a
    // later result of the same script.
    c.conn().execScript("CREATE TEMP TABLE t (x int); INSERT INTO t VALUES ('a')");
    FAIL() << "bad script accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate, "22P02");
    EXPECT_STREQ(e.what(), "invalid input syntax for type integer: \"a\"");
  }
}

TEST(Errors, ConnectionFailureIsOneLine) {
  try {
    // Nothing is expected to listen on port 1. The timeout keeps the test short where packets are
    // dropped instead of refused.
    Conn c("host=127.0.0.1 port=1 connect_timeout=2");
    FAIL() << "connected to a closed port";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_FALSE(msg.empty());
    // libpq ends its connection messages with a line break and can spread them over several lines,
    // so the text must be flattened to pass.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_NE(msg.find("127.0.0.1"), std::string::npos) << msg;
    // Named like the server's own code for it, so callers see an outage.
    EXPECT_EQ(e.sqlstate, "08001");
    EXPECT_TRUE(isUnavailable(e));
  }
}

TEST(Params, TextArrayElementsSurviveQuoting) {
  TestDB db;
  // Many of these texts mean something in PostgreSQL's array syntax. Unquoted, NULL in any letter
  // case is a null element, commas separate and braces nest; inside quotes a bare quote ends the
  // element and a backslash escapes the next character.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"plain", "with space", "NULL", "null"},
      {"quote\"inside", "back\\slash", "\\\"", "{braces}", "a,b", "trailing\\"},
      {"äöü ✓", "line\nbreak", "tab\there"},
  };
  for (const auto& in : cases) {
    // array_length is NULL for an empty array, hence the coalesce to 0 for the first case.
    auto r = db->query(
        "SELECT coalesce(array_length($1::text[], 1), 0), "
        "       (SELECT count(*) FROM unnest($1::text[]) x WHERE x IS NULL)",
        in);
    ASSERT_EQ(r[0].i64(0), static_cast<int64_t>(in.size()));
    EXPECT_EQ(r[0].i64(1), 0) << "an element became NULL";
    // Without ORDER BY the row order is not promised. WITH ORDINALITY numbers the elements, so the
    // comparison also checks their order.
    auto rows = db->query("SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS t(x, i) ORDER BY i", in);
    std::vector<std::string> out;
    for (Row row : rows) out.push_back(row.text(0));
    EXPECT_EQ(out, in);
  }
}

// Arrays with absent elements feed nullable columns from unnest: an absent
// element must arrive as NULL, and a text "NULL" as that text.
TEST(Params, ArraysWithAbsentElementsKeepTheirNulls) {
  TestDB db;
  const std::vector<std::vector<std::optional<std::string>>> texts = {
      {},
      {std::nullopt},
      {"NULL", std::nullopt, "", "a\"b\\c", std::nullopt},
  };
  for (const auto& in : texts) {
    std::vector<std::optional<std::string>> out;
    for (Row row : db->query("SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS t(x, i) ORDER BY i", in))
      out.push_back(row.opt_text(0));
    EXPECT_EQ(out, in);
  }
  // Absent elements stand first and last, where a misplaced separator or a dropped element would
  // show.
  const std::vector<std::optional<int64_t>> ints = {std::nullopt, -1, std::numeric_limits<int64_t>::max(),
                                                    std::nullopt};
  std::vector<std::optional<int64_t>> out;
  for (Row row : db->query("SELECT x FROM unnest($1::bigint[]) WITH ORDINALITY AS t(x, i) ORDER BY i", ints))
    out.push_back(row.opt_i64(0));
  EXPECT_EQ(out, ints);
}

TEST(Params, ScalarsAndArraysRoundTrip) {
  TestDB db;
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  auto r = db->queryRow("SELECT $1::bigint, $2::bigint, $3::boolean, $4::boolean, $5::float8, $6::float8, $7::text",
                        big, small, true, false, 0.1, 1e300, std::string("it's \"quoted\""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i64(0), big);
  EXPECT_EQ(r->i64(1), small);
  EXPECT_TRUE(r->boolean(2));
  EXPECT_FALSE(r->boolean(3));
  // Exact equality is intended: the double must come back unchanged, so neither direction may lose
  // digits.
  EXPECT_EQ(r->f64(4), 0.1);
  EXPECT_EQ(r->f64(5), 1e300);
  EXPECT_EQ(r->text(6), "it's \"quoted\"");

  // The server compares the array itself, so a wrong element is found without decoding an array on
  // this side.
  auto arr = db->queryRow("SELECT array_length($1::bigint[], 1), $1::bigint[] = ARRAY[-5, 0, $2]::bigint[]",
                          std::vector<int64_t>{-5, 0, big}, big);
  EXPECT_EQ(arr->i64(0), 3);
  EXPECT_TRUE(arr->boolean(1));

  // PostgreSQL treats NaN as equal to NaN, unlike C++, so this comparison has to be made on the
  // server.
  auto nan =
      db->queryRow("SELECT $1::float8 = 'NaN'::float8, $2::float8 = '-Infinity'::float8", std::nan(""), -HUGE_VAL);
  EXPECT_TRUE(nan->boolean(0));
  EXPECT_TRUE(nan->boolean(1));
}

TEST(Params, NullsAndOptionalGetters) {
  TestDB db;
  std::optional<int64_t> none;
  std::optional<std::string> some = "x";
  auto r = db->queryRow("SELECT $1::bigint, $2::text, NULL::jsonb, NULL::boolean", none, some);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isNull(0));
  EXPECT_EQ(r->opt_i64(0), std::nullopt);
  EXPECT_EQ(r->opt_text(1), "x");
  // The jsonb getter turns an SQL NULL into a JSON null without an error, in contrast to i64 and
  // boolean below.
  EXPECT_TRUE(r->jsonb(2).is_null());
  // A NULL has no integer or boolean value: reading it as one is a bug.
  EXPECT_THROW(r->i64(0), Error);
  EXPECT_THROW(r->boolean(3), Error);
}

TEST(Cols, ReadsColumnsInOrderAndChecksTheCount) {
  TestDB db;
  auto r = db->queryRow("SELECT 7::bigint, NULL::text, 'x'::text, true, '{\"a\":1}'::jsonb");
  ASSERT_TRUE(r);
  {
    // Cols keeps a position that its getters move on by one column, so they must be called in the
    // order of the select list.
    Cols c(*r);
    EXPECT_EQ(c.i64(), 7);
    // isNull looks at the column without moving on: opt_text below still reads the NULL in column
    // 1, and text then finds "x" in column 2.
    EXPECT_TRUE(c.isNull());
    EXPECT_EQ(c.opt_text(), std::nullopt);
    EXPECT_EQ(c.text(), "x");
    EXPECT_TRUE(c.boolean());
    EXPECT_EQ(c.jsonb(), (boost::json::value{{"a", 1}}));
    EXPECT_NO_THROW(c.done());
    EXPECT_THROW(c.i64(), Error) << "a decoder longer than its select list";
  }
  {
    Cols c(*r);
    c.skip(2);
    EXPECT_EQ(c.position(), 2);
    EXPECT_EQ(c.text(), "x");
    // Only three of the five columns are used up here; without an argument, done insists on the
    // end of the row.
    EXPECT_THROW(c.done(), Error) << "a select list longer than its decoder";
  }
  {
    // Two records side by side in one row: each decoder checks its width.
    Cols c(*r, 2);
    EXPECT_EQ(c.opt_view(), "x");
    EXPECT_TRUE(c.boolean());
    // The argument is the number of columns read since the start at column 2, not the position:
    // two reads end at position 4, and done(2) accepts that.
    EXPECT_NO_THROW(c.done(2));
    EXPECT_THROW(c.done(1), Error);
  }
}

TEST(Params, JsonbRoundTrip) {
  TestDB db;
  boost::json::value labels = {{"alertname", "Disk <full> & \"hot\""}, {"sev", "critical"}, {"ü", "✓"}};
  auto r = db->queryRow("SELECT $1::jsonb, $1::jsonb ->> 'alertname'", labels);
  // jsonb keeps keys in an order of its own. The comparison holds because Boost.JSON objects are
  // equal whatever the order of their keys.
  EXPECT_EQ(r->jsonb(0), labels);
  EXPECT_EQ(r->text(1), "Disk <full> & \"hot\"");
}

TEST(Params, NulByteIsRefusedNotTruncated) {
  TestDB db;
  std::string withNul("abc\0def", 7);
  try {
    // libpq takes text parameters as zero-terminated strings, so without a check before sending,
    // the server would store just "abc" and report no error.
    db->query("SELECT $1::text", withNul);
    FAIL() << "text with a NUL byte accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate, "22021");
  }
}

// The connection string's keys as libpq read them.
std::map<std::string, std::string> conninfo(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) throw std::runtime_error(err ? err : "bad DSN");
  std::map<std::string, std::string> kv;
  // Keys without a value are left out, so looking one up later with kv[...] yields an empty text.
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val) kv[o->keyword] = o->val;
  PQconninfoFree(opts);
  return kv;
}

TEST(Conn, AcceptsTheUrlForm) {
  TestDB db;
  auto kv = conninfo(db.dsn());
  // The values go in without percent-encoding, so the host must be a name or an address, not the
  // path of a socket directory.
  std::string url = "postgresql://" + kv["user"] + "@" + kv["host"] + ":" + kv["port"] + "/" + kv["dbname"];
  Conn c(url);
  EXPECT_EQ(c.query("SELECT current_database()")[0].text(0), db.name());
}

// What the open connection runs with.
std::string setting(Conn& c, const char* key) {
  // PQconninfo hands over an array that the caller must free; the unique_ptr does so on the early
  // return as well.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfo(c.raw()), PQconninfoFree);
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o)
    if (std::string_view(o->keyword) == key) return o->val ? o->val : "";
  return "";
}

TEST(Conn, TimeoutsAreDefaultsTheConnectionStringOverrides) {
  TestDB db;
  struct Case {
    const char* extra;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "connect_timeout", "5"},
      {"", "keepalives_idle", "30"},
      {"", "tcp_user_timeout", "30000"},
      {" connect_timeout=11", "connect_timeout", "11"},
      {" keepalives_idle=7", "keepalives_idle", "7"},
      {" tcp_user_timeout=0", "tcp_user_timeout", "0"},
  };
  for (const Case& c : cases) {
    // The extra text starts with a space and is appended to the keyword form of the connection
    // string, which test databases therefore have to use.
    Conn conn(db.dsn() + c.extra);
    EXPECT_EQ(setting(conn, c.key), c.want) << "DSN with \"" << c.extra << "\"";
  }
}

TEST(Conn, AHostThatTakesConnectionsButNeverAnswersIsLeftForTheNextHost) {
  TestDB db;
  auto kv = conninfo(db.dsn());
  // Held by pointer so that it can be destroyed early, which closes the stalled connection if the
  // wait below runs out.
  auto silent = std::make_unique<test::SilentListener>();
  // libpq pairs hosts and ports by position and tries them in order. No connect_timeout is given,
  // so the wrapper's default of 5 seconds is what gets tested.
  const std::string dsn = fmt::format("host=127.0.0.1,{} port={},{} user={} dbname={} target_session_attrs=any",
                                      kv["host"], silent->port(), kv["port"], kv["user"], kv["dbname"]);
  const auto start = std::chrono::steady_clock::now();
  auto connecting = std::async(std::launch::async, [&] {
    Conn c(dsn);
    // Both hosts may have the same address, so the server's own port tells which one answered.
    return c.query("SELECT current_setting('port')")[0].text(0);
  });
  // libpq applies connect_timeout to each host separately, so the second should answer soon after
  // 5 seconds; 12 leaves room for a slow machine.
  const bool done = connecting.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
  if (!done) silent.reset();  // a reset lets libpq move on, so the test ends
  const std::string port = connecting.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(done) << "still waiting for the silent host after 12 s";
  EXPECT_EQ(port, kv["port"]);
  EXPECT_GE(took, std::chrono::seconds(4));  // it did wait for the first host
}

TEST(Conn, PreparesEachStatementTextOnce) {
  TestDB db;
  // pg_prepared_statements shows the current session only, so the statements and the check must
  // share this one connection.
  auto c = db->acquire();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.query("SELECT $1::bigint + 1", int64_t{i})[0].i64(0), i + 1);
  c.query("SELECT $1::text", std::string("other"));
  auto r = c.query(
      "SELECT statement, from_sql FROM pg_prepared_statements "
      "WHERE statement IN ('SELECT $1::bigint + 1', 'SELECT $1::text') ORDER BY statement");
  ASSERT_EQ(r.size(), 2);
  EXPECT_EQ(r[0].text(0), "SELECT $1::bigint + 1");
  // from_sql is false for a statement prepared through the protocol and true for one made with an
  // SQL PREPARE.
  EXPECT_FALSE(r[0].boolean(1));
  EXPECT_EQ(r[1].text(0), "SELECT $1::text");
}

// A statement planned at every run must never land among the prepared
// ones, whichever querier runs it: a kept statement would settle on a
// generic plan made for whatever size its tables had then.
TEST(Conn, ReplannedStatementsAreBoundButNeverKeptPrepared) {
  TestDB db;
  auto c = db->acquire();
  const Replanned select{"SELECT $1::bigint * 2"};
  EXPECT_EQ(c.query(select, int64_t{21})[0].i64(0), 42);
  EXPECT_EQ(db->query(select, int64_t{4})[0].i64(0), 8);
  {
    Tx tx(*db);
    EXPECT_EQ(tx.queryRow(select, int64_t{5})->i64(0), 10);
    // For a SELECT the server's command tag carries the number of rows, so exec returns 3 for
    // generate_series(1, 3).
    EXPECT_EQ(tx.exec(Replanned{"SELECT generate_series(1, $1::int)"}, int64_t{3}), 3);
    tx.commit();
  }
  // This query is itself prepared and contains both search patterns in its text; the NOT LIKE
  // keeps it from counting itself.
  EXPECT_EQ(c.query("SELECT count(*) FROM pg_prepared_statements WHERE statement NOT LIKE '%pg_prepared%' "
                    "AND (statement LIKE '%generate_series(1%' OR statement LIKE '%::bigint * 2')")[0]
                .i64(0),
            0);
  EXPECT_THROW(c.query(Replanned{"SELECT 1/$1::int"}, int64_t{0}), Error);  // failures surface as from prepared ones
}

TEST(Conn, StatementForgottenByServerIsPreparedAgain) {
  TestDB db;
  auto c = db->acquire();
  EXPECT_EQ(c.query("SELECT 41 + 1")[0].i64(0), 42);
  // Clears the statements on the server behind the wrapper's back, so its own record of what is
  // prepared is now out of date.
  c.conn().execScript("DEALLOCATE ALL");
  // The first use fails and is not retried silently, so the caller sees the error once. After it
  // the wrapper must have dropped its stale record, or the next run would fail as well.
  EXPECT_THROW(c.query("SELECT 41 + 1"), Error);
  EXPECT_EQ(c.query("SELECT 41 + 1")[0].i64(0), 42);
}

TEST(Conn, AffectedRowsAndScripts) {
  TestDB db;
  auto c = db->acquire();
  // A temporary table exists for one session only, so all the statements here have to go through
  // c.
  c.conn().execScript("CREATE TEMP TABLE t (x int); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)");
  // Of the rows 1, 2 and 3 only the last two match, so the count is of rows changed, not of rows
  // in the table.
  EXPECT_EQ(c.exec("UPDATE t SET x = x + 10 WHERE x >= $1", 2), 2);
  EXPECT_EQ(c.exec("DELETE FROM t WHERE x = $1", 99), 0);
  EXPECT_EQ(c.query("SELECT x FROM t ORDER BY x").size(), 3);
}

}  // namespace
}  // namespace mirvak::db
