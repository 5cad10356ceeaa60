// The outbox's enqueue functions: whom the opening page and the resolved
// notice go to, and the wake-up that only a commit sends.
#include "outbox/outbox.h"

#include <libpq-fe.h>
#include <poll.h>

#include "paging/paging_fixture.h"

namespace mirvak::test {
namespace {

// Each test gets its own copy of this fixture, so teamID belongs to a team created for that test
// alone.
class Outbox : public PagingTest {
 protected:
  int64_t teamID = team("ops");
};

TEST_F(Outbox, OpeningPageGoesToTheAssigneeOrTheFallbackTopic) {
  const int64_t withTopic = person("alice", "alice-topic");
  const int64_t emptyTopic = person("bob", "");
  const int64_t noTopic = person("carol");
  struct Case {
    std::string name;
    std::optional<int64_t> assignee;
    std::string baseURL, fallback;
    std::vector<std::string> want;
  };
  // Expected rows read kind:topic:user, with "-" for no user. Alice's own topic keeps her id on
  // the row, while bob's empty topic and carol's absent one both turn into "fb" and drop the id.
  // An empty fallback or an empty base URL leaves no row at all.
  const std::vector<Case> cases = {
      {"assignee with topic", withTopic, "http://n", "fb", {"triggered:alice-topic:" + std::to_string(withTopic)}},
      {"assignee with empty topic", emptyTopic, "http://n", "fb", {"triggered:fb:-"}},
      {"assignee without topic", noTopic, "http://n", "fb", {"triggered:fb:-"}},
      {"no assignee", std::nullopt, "http://n", "fb", {"triggered:fb:-"}},
      {"missing assignee", 999999, "http://n", "fb", {"triggered:fb:-"}},
      {"nowhere to page", noTopic, "http://n", "", {}},
      {"paging off", withTopic, "", "fb", {}},
  };
  for (const auto& c : cases) {
    // A fresh incident per case keeps the rows of earlier cases out of the comparison.
    const int64_t id = incident(teamID);
    // Works on a copy, so that one case's URL and topic don't carry over into the next.
    NotifyConfig cfg = nc;
    cfg.BaseURL = c.baseURL;
    cfg.FallbackTopic = c.fallback;
    outbox::enqueueOpened(*db, id, c.assignee, cfg);
    EXPECT_EQ(outbox(id), c.want) << c.name;
  }
}

TEST_F(Outbox, ResolvedNoticeFollowsTheNewestRow) {
  const int64_t alice = person("alice", "alice-topic");
  const int64_t paged = incident(teamID);
  outbox::enqueueNotification(*db, paged, alice, "alice-topic", "triggered");
  outbox::enqueueNotification(*db, paged, std::nullopt, "fallback", "reminder");
  // The newest row is the reminder to "fallback" without a user, so the notice goes there and not
  // to alice, who got the first page.
  outbox::enqueueResolved(*db, paged);
  EXPECT_EQ(outbox(paged), (std::vector<std::string>{"triggered:alice-topic:" + std::to_string(alice),
                                                     "reminder:fallback:-", "resolved:fallback:-"}));

  // With no earlier row there is no topic to follow, so nothing is queued.
  const int64_t never = incident(teamID);
  outbox::enqueueResolved(*db, never);
  EXPECT_TRUE(outbox(never).empty());

  // The highest id is the resolved row: due as soon as it is created, not yet tried and not yet
  // sent.
  const auto row = db->queryRow(
      "SELECT created_at = send_after, attempts, sent_at IS NULL FROM notifications "
      "WHERE incident_id = $1 ORDER BY id DESC LIMIT 1",
      paged);
  EXPECT_TRUE(row->boolean(0));
  EXPECT_EQ(row->i64(1), 0);
  EXPECT_TRUE(row->boolean(2));
}

// A second session listening on the outbox channel.
class Listener {
 public:
  explicit Listener(const std::string& dsn) : conn_(dsn) {
    // LISTEN takes the channel as an identifier, which PostgreSQL does not accept as a bound
    // parameter, so the name is joined into the statement.
    conn_.exec(std::string("LISTEN ") + std::string(outbox::kChannel));
  }
  // Notifications that arrived; waits up to wait for the first one.
  int drain(std::chrono::milliseconds wait) {
    // poll() waits for the socket, PQconsumeInput() reads what came in, and PQnotifies() hands out
    // the parsed notifications one by one until it returns null. A wait of 0 ms looks without
    // blocking.
    int n = 0;
    PGconn* c = conn_.raw();
    pollfd p{PQsocket(c), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) PQconsumeInput(c);
    while (PGnotify* note = PQnotifies(c)) {
      ++n;
      // libpq allocates each notification and leaves freeing it to the caller.
      PQfreemem(note);
    }
    return n;
  }

 private:
  db::Conn conn_;
};

TEST_F(Outbox, OnlyACommittedInsertWakesTheNotifiers) {
  // Must be listening before the inserts, because PostgreSQL does not deliver notifications
  // committed before a session's LISTEN.
  Listener listener(db.dsn());
  const int64_t id = incident(teamID);
  {
    db::Tx tx(*db);
    outbox::enqueueNotification(tx, id, std::nullopt, "t", "triggered");
    // Drops the row and its wake-up together. A wake-up that got out here would show up in the
    // zero-wait drain or the final count.
    tx.rollback();
  }
  {
    db::Tx tx(*db);
    outbox::enqueueNotification(tx, id, std::nullopt, "t", "triggered");
    outbox::enqueueNotification(tx, id, std::nullopt, "t", "reminder");
    // Nothing before the commit.
    EXPECT_EQ(listener.drain(std::chrono::milliseconds(0)), 0);
    tx.commit();
  }
  // One wake-up per committed transaction, however many rows it queued.
  EXPECT_EQ(listener.drain(std::chrono::seconds(10)), 1);
  // The two committed rows are there and the rolled-back one is not.
  EXPECT_EQ(outbox(id).size(), 2u);
}

}  // namespace
}  // namespace mirvak::test
