// Test pages: what the sweeper keeps of them. A pressed button's row stays
// a day past its expiry, so that the person's console can still read it.
#include "paging/test_page.h"

#include "paging/paging_fixture.h"
#include "support/log_capture.h"

namespace mirvak::test {
namespace {

using TestPages = PagingTest;

TEST_F(TestPages, PurgeDeletesOnlyThoseExpiredADayAgo) {
  const int64_t alice = person("alice", "alice-topic");
  const int64_t now = nowUnix();
  const int64_t day = 24 * 3600;
  for (int64_t expires : {now - day - 600, now - day - 2, now - day + 600, now + 600}) {
    const auto issued = paging::issueTestPage(*db, alice, expires - paging::kTestPageLifetime);
    EXPECT_EQ(scalar("SELECT expires_at FROM test_pages WHERE id = $1", issued.id), expires);
  }
  LogCapture logs;
  EXPECT_EQ(paging::purgeTestPages(*db), 2);
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM test_pages")->i64(0), 2);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"sweeper: purged 2 old test page(s)"});
  EXPECT_EQ(paging::purgeTestPages(*db), 0);
  EXPECT_EQ(logs.messages().size(), 1u);
}

}  // namespace
}  // namespace mirvak::test
