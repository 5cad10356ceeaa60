// The real server on loopback with a stalled peer: a table locked by another
// session (the database hangs for whoever needs that table) and a push
// server that never answers. What does not need the stalled peer is answered
// at once; what does is answered within its bounds, and nothing answered 200
// is lost.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/users.h"
#include "paging/ack.h"
#include "support/api_fixture.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Concurrent requests, each on a thread of its own; status 0 until answered.
class Burst {
 public:
  template <class Send>
  Burst(int n, Send send) : status_(static_cast<size_t>(n)), took_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, send, i] {
        const auto t0 = Clock::now();
        HttpResult r = send(i);
        took_[static_cast<size_t>(i)] = msSince(t0);
        status_[static_cast<size_t>(i)] = r.status;
        if (r.status == 429) {
          std::lock_guard g(mu_);
          retryAfter_ = std::string(r.headers.get("Retry-After"));
        }
      });
    }
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Burst() { join(); }

  int count(int status) const {
    int n = 0;
    for (const auto& s : status_) n += s.load() == status;
    return n;
  }
  // Waits until at least n requests got the status.
  bool waitFor(int status, int n, std::chrono::milliseconds max) const {
    for (auto until = Clock::now() + max; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (count(status) >= n) return true;
    return count(status) >= n;
  }
  int status(int i) const { return status_[static_cast<size_t>(i)]; }
  long took(int i) const { return took_[static_cast<size_t>(i)]; }
  std::string retryAfter() const {
    std::lock_guard g(mu_);
    return retryAfter_;
  }

 private:
  std::vector<std::atomic<int>> status_;
  std::vector<long> took_;
  mutable std::mutex mu_;
  std::string retryAfter_;
  std::vector<std::thread> threads_;
};

class Stalls : public ApiTest {
 protected:
  // A request that must not wait on the stalled peer: answered within max.
  void expectPrompt(uint16_t port, const std::string& method, const std::string& target, int want,
                    std::chrono::milliseconds max, const std::string& body = "", const HeaderList& headers = {}) {
    const auto t0 = Clock::now();
    HttpResult r = httpRequest(port, method, target, body, headers, 10s);
    const long took = msSince(t0);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    EXPECT_LT(took, max.count()) << method << " " << target << " took " << took << " ms";
  }
};

TEST_F(Stalls, ALockedTableHoldsUpOnlyTheRequestsThatNeedIt) {
  const int64_t teamID = team("ops");
  const std::string target = "/api/integrations/" + integration(teamID) + "/alertmanager";
  TestServer srv(NewRouter(db.pool(), "test", nc, cfg));

  // Another session holds the table every webhook reads first.
  db::Conn locker(db.dsn());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE integrations IN ACCESS EXCLUSIVE MODE");

  // As many webhooks as the server has database handler threads: the pool's
  // ten connections wait on the lock, the other senders on the pool.
  const int senders = ServerOptions{}.handlerThreads;
  const int poolSize = db::PoolOptions{}.maxOpen;
  Burst hooks(senders, [&](int i) {
    return httpRequest(srv.port(), "POST", target, amBody("g" + std::to_string(i), {AM("fp-" + std::to_string(i))}),
                       {{"Content-Type", "application/json"}}, 20s);
  });
  for (auto until = Clock::now() + 5s; db->stats().waiting < senders - poolSize && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(db->stats().waiting, senders - poolSize);

  // Health, version and the console's files at once; readiness within its second.
  for (const char* quick : {"/healthz", "/api/version", "/", "/incidents/42", "/js/app.js"})
    expectPrompt(srv.port(), "GET", quick, 200, 500ms);
  expectPrompt(srv.port(), "GET", "/readyz", 503, 1500ms);

  // Waiting for a pool connection ends in 503 after its few seconds.
  ASSERT_TRUE(hooks.waitFor(503, senders - poolSize, 8s)) << hooks.count(503) << " answered 503";
  for (int i = 0; i < senders; ++i) {
    if (hooks.status(i) == 503) {
      EXPECT_LT(hooks.took(i), 5000) << "webhook " << i;
    }
  }
  EXPECT_EQ(hooks.count(200), 0);

  // The lock goes: the webhooks that held a connection are stored.
  locker.exec("ROLLBACK");
  hooks.join();
  EXPECT_EQ(hooks.count(200), poolSize);
  EXPECT_EQ(hooks.count(503), senders - poolSize);
  for (int i = 0; i < senders; ++i) {
    const int64_t stored =
        seed::count(*db, "SELECT count(*) FROM alerts WHERE fingerprint = $1", "fp-" + std::to_string(i));
    EXPECT_EQ(stored, hooks.status(i) == 200 ? 1 : 0) << "webhook " << i << " answered " << hooks.status(i);
  }
}

TEST_F(Stalls, AHangingPushServerHoldsUpOnlyTheTestPages) {
  NtfyStandin ntfy;
  ntfy.hangNext(1000);
  cfg.NtfyURL = ntfy.url();
  const int64_t teamID = team("ops");
  const std::string hook = "/api/integrations/" + integration(teamID) + "/alertmanager";
  std::vector<seed::Keyed> people;
  for (int i = 0; i < 40; ++i)
    people.push_back(seed::person(*db, "p" + std::to_string(i), {.ntfyTopic = "topic-" + std::to_string(i)}));
  seed::member(*db, teamID, people[0].id, "member");
  const std::string ackToken = paging::issueAckToken(*db, seed::incident(*db, teamID), people[0].id);
  TestServer srv(NewRouter(db.pool(), "test", notifyConfigFrom(cfg), cfg));

  // Forty people press "send a test page" at once.
  const auto t0 = Clock::now();
  Burst pages(static_cast<int>(people.size()), [&](int i) {
    return httpRequest(srv.port(), "POST", "/api/me/notify/test", "", {bearer(people[static_cast<size_t>(i)].key)},
                       20s);
  });
  const int inFlight = admin::kTestPagesAtOnce;
  ASSERT_TRUE(pages.waitFor(429, static_cast<int>(people.size()) - inFlight, 3s)) << pages.count(429);
  EXPECT_TRUE(ntfy.waitFor(static_cast<size_t>(inFlight), 1s));
  EXPECT_EQ(pages.retryAfter(), std::to_string(admin::kTestPageTimeout.count()));

  // Meanwhile everything else is answered at once.
  expectPrompt(srv.port(), "GET", "/healthz", 200, 500ms);
  expectPrompt(srv.port(), "POST", hook, 200, 1000ms, amBody("g", {AM("fp")}), {{"Content-Type", "application/json"}});
  expectPrompt(srv.port(), "POST", "/api/notify/ack/" + ackToken, 200, 1000ms);
  expectPrompt(srv.port(), "GET", "/api/me", 200, 1000ms, "", {bearer(people[0].key)});

  // The pages on their way report the push server's silence once their
  // time-out passes.
  pages.join();
  EXPECT_EQ(pages.count(502), inFlight);
  EXPECT_GE(msSince(t0), std::chrono::duration_cast<std::chrono::milliseconds>(admin::kTestPageTimeout).count());
  EXPECT_EQ(ntfy.count(), static_cast<size_t>(inFlight));
}

}  // namespace
}  // namespace mirvak::test
