#include "core/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace mirvak {
namespace {

// One test per process: the lowered soft limit is this test's alone.
TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const OpenFileLimit got = raiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(got.before, 64u);
  EXPECT_EQ(got.now, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

TEST(Descriptors, ConnectionCapsLeaveTheReserve) {
  struct Case {
    uint64_t limit;
    int64_t setting, perClient;
    ConnectionCaps want;
  };
  const Case cases[] = {
      {1024, 0, 256, {768, 256, false}},       // the usual default soft limit
      {256, 0, 256, {128, 256, false}},        // small: half kept back
      {1048576, 0, 256, {4096, 256, false}},   // large: the default cap
      {1048576, 20000, 0, {20000, 0, false}},  // set: as set
      {1024, 5000, 100, {768, 100, true}},     // more than the limit leaves
      {1, 0, 256, {1, 256, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.setting));
    const ConnectionCaps got = connectionCaps(c.limit, c.setting, c.perClient);
    EXPECT_EQ(got.total, c.want.total);
    EXPECT_EQ(got.perClient, c.want.perClient);
    EXPECT_EQ(got.lowered, c.want.lowered);
  }
}

}  // namespace
}  // namespace mirvak
