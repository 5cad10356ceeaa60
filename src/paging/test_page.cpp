/*
 * Follows a test page from issue to removal, with its whole state in one test_pages row. Issuing
 * stores the token's hash and hands the plain token back; the acknowledge handler finds the row by
 * that hash and stamps the time; the status handler reads the stamp by row id for the owner.
 * Purging removes rows some time after their button has expired.
 */
#include "paging/test_page.h"

#include "core/log.h"
#include "core/time.h"
#include "core/token.h"
#include "db/periodic.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::paging {

// The plain token exists only in the returned value, so the caller has to put it in the push; it
// cannot be read back from the row.
IssuedTestPage issueTestPage(db::querier& q, int64_t userID, int64_t now) {
  IssuedTestPage out;
  out.token = randomToken();
  auto row = q.queryRow(
      "INSERT INTO test_pages (user_id, token_hash, sent_at, expires_at) VALUES ($1, $2, $3, $4) RETURNING id", userID,
      hashToken(out.token), now, now + kTestPageLifetime);
  out.id = db::single<int64_t>(db::expectRow(std::move(row), "insert test page"));
  return out;
}

void dropTestPage(db::querier& q, int64_t id) { q.exec("DELETE FROM test_pages WHERE id = $1", id); }

Handler handleTestPageAck(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t now = nowUnix();
    // The token is cleared as it is used: a second press, or a replay of the
    // address, finds nothing.
    auto row = pool->queryRow(
        "UPDATE test_pages t SET acknowledged_at = $2, token_hash = NULL FROM users u "
        "WHERE t.token_hash = $1 AND t.expires_at > $2 AND u.id = t.user_id AND u.disabled_at IS NULL "
        "RETURNING t.id",
        hashToken(r.param("token")), now);
    // Matching and clearing the token are one UPDATE, so of two presses at the same moment only
    // one gets a row back.
    if (!row) refuse(404, "invalid or expired token");
    respond(w, 200, json::object{{"id", db::single<int64_t>(*row)}, {"acknowledged_at", rfc3339(now)}});
  };
}

Handler handleGetTestPage(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = idParam(r, "id", "invalid test page id");
    const auto me = identity::userFromContext(r);
    if (!me) refuse(403, "this endpoint is for human accounts only");
    // Another person's test page is not found: its id tells nothing.
    auto row =
        pool->queryRow("SELECT sent_at, acknowledged_at FROM test_pages WHERE id = $1 AND user_id = $2", id, me->id);
    if (!row) refuse(404, "test page not found");
    db::Cols c(*row);
    const int64_t sentAt = c.i64();
    const auto ackAt = c.opt_i64();
    c.done();
    json::object out{{"id", id}, {"sent_at", rfc3339(sentAt)}};
    if (ackAt) {
      out["acknowledged_at"] = rfc3339(*ackAt);
      // Sent at 1000 and acknowledged at 1042 gives 42.
      out["acknowledged_after_seconds"] = *ackAt - sentAt;
    }
    respond(w, 200, out);
  };
}

int64_t purgeTestPages(db::querier& q) {
  // The extra day keeps the result readable after the button stops working: a row goes about 25
  // hours after sending.
  return db::purgeRows(q, "DELETE FROM test_pages WHERE expires_at < $1", nowUnix() - 24 * 3600, "old test page(s)",
                       "test pages");
}

}  // namespace mirvak::paging
