// The ntfy server unreachable for an hour, with the clock moved instead of
// waited for: pages queued before, during and near the end of the outage,
// one notifier pass per 30-second tick. Afterwards every page is either
// delivered exactly once or dead after its eighth failed attempt with one
// "notify_failed" event, never more than 8 attempts, nothing lost.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "outbox/outbox.h"
#include "paging/notifier.h"
#include "support/log_capture.h"
#include "support/ntfy_standin.h"
#include "support/paging_base.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

// A loopback port nothing listens on: connections are refused at once.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class NtfyOutage : public PagingBase {
 protected:
  NtfyStandin ntfy;
  std::shared_ptr<paging::ntfyTransport> transport = paging::httpTransport(2s);
  int64_t teamID = team("ops");
  int64_t alice = person("alice", "alice-topic");
  int64_t virtualNow = 0;  // seconds since the outage began

  NtfyOutage() {
    nc.RepeatEvery = Duration{0};  // reminders off: the figures are about delivery
    db->exec("DELETE FROM settings WHERE key = 'notify_repeat_seconds'");
  }

  // Moves the clock forward by moving every stored time back.
  void advance(int64_t seconds) {
    db->exec(
        "UPDATE notifications SET created_at = created_at - $1, send_after = send_after - $1, "
        "sent_at = sent_at - $1",
        seconds);
    db->exec("UPDATE incidents SET triggered_at = triggered_at - $1", seconds);
    db->exec("UPDATE incident_events SET created_at = created_at - $1", seconds);
    virtualNow += seconds;
  }
};

TEST_F(NtfyOutage, AnHourUnreachableThenBack) {
  const int64_t tick = 30, outage = 3600;
  // Batches queued at these seconds into the outage, 5 pages each.
  const std::vector<int64_t> batchAt = {0, 600, 1200, 1800, 2400, 3000, 3570};
  std::map<int64_t, int64_t> batchOf;  // row id -> batch start
  NotifyConfig down = nc, up = nc;
  down.BaseURL = "http://127.0.0.1:" + std::to_string(closedPort());
  up.BaseURL = ntfy.url();

  LogCapture quiet;  // one failure line per attempt
  size_t next = 0;
  int64_t passes = 0;
  for (virtualNow = 0; virtualNow <= outage + 3600;) {
    while (next < batchAt.size() && batchAt[next] <= virtualNow) {
      for (int i = 0; i < 5; ++i) {
        const int64_t id = incident(teamID, "Batch" + std::to_string(next), alice);
        outbox::enqueueNotification(*db, id, alice, "alice-topic", "triggered");
        batchOf[scalar("SELECT max(id) FROM notifications WHERE incident_id = $1", id)] = batchAt[next];
      }
      ++next;
    }
    paging::NotifySweep({}, *db, virtualNow < outage ? down : up, *transport);
    ++passes;
    if (virtualNow >= outage &&
        scalar("SELECT count(*) FROM notifications WHERE sent_at IS NULL AND attempts < $1", paging::kMaxAttempts) == 0)
      break;
    advance(tick);
  }

  // What the rules give a page first tried at t: failures at t, t+30, t+90,
  // t+210, t+450, t+930, t+1830 and t+2730; the eighth is the last.
  auto expectedDead = [&](int64_t t) { return t + 2730 < outage; };
  int64_t delivered = 0, dead = 0, maxAttempts = 0, wantDead = 0;
  for (const auto& [row, at] : batchOf) wantDead += expectedDead(at);
  for (const auto& [row, at] : batchOf) {
    auto r = db->queryRow("SELECT attempts, sent_at IS NOT NULL, incident_id FROM notifications WHERE id = $1", row);
    const int64_t attempts = r->i64(0), incidentID = r->i64(2);
    const bool sent = r->boolean(1);
    maxAttempts = std::max(maxAttempts, attempts);
    EXPECT_LE(attempts, paging::kMaxAttempts) << "row " << row;
    const auto failedEvents = details(incidentID, "notify_failed");
    if (expectedDead(at)) {
      EXPECT_FALSE(sent) << "row " << row << " queued at " << at;
      EXPECT_EQ(attempts, paging::kMaxAttempts);
      ASSERT_EQ(failedEvents.size(), 1u) << "row " << row;
      EXPECT_EQ(failedEvents[0].rfind("triggered: ", 0), 0u) << failedEvents[0];
      EXPECT_TRUE(details(incidentID, "notified").empty());
      ++dead;
    } else {
      EXPECT_TRUE(sent) << "row " << row << " queued at " << at;
      EXPECT_TRUE(failedEvents.empty()) << "row " << row;
      EXPECT_EQ(details(incidentID, "notified"), std::vector<std::string>{"triggered"});
      ++delivered;
    }
  }
  // Exactly one publication per delivered page, none for the dead ones.
  EXPECT_EQ(static_cast<int64_t>(ntfy.count()), delivered);
  std::map<std::string, int> perIncident;  // by the incident link of the message
  for (const auto& p : ntfy.publications()) ++perIncident[std::string(p.json.at("click").as_string())];
  for (const auto& [click, n] : perIncident) EXPECT_EQ(n, 1) << click;

  std::printf(
      "drill ntfy-outage: outage %llds in %llds ticks, %lld passes; %zu pages queued in %zu batches; "
      "%lld delivered after the return, %lld dead after %lld attempts with one notify_failed each; "
      "max attempts %lld; publications %zu\n",
      static_cast<long long>(outage), static_cast<long long>(tick), static_cast<long long>(passes), batchOf.size(),
      batchAt.size(), static_cast<long long>(delivered), static_cast<long long>(dead),
      static_cast<long long>(paging::kMaxAttempts), static_cast<long long>(maxAttempts), ntfy.count());
  // The batches at 0 and 600 s die inside the outage; the one at 1200 s
  // makes its eighth attempt after the return.
  EXPECT_EQ(wantDead, 10);
  EXPECT_EQ(dead, wantDead);
}

}  // namespace
}  // namespace mirvak::test
