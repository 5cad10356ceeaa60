// The paging benchmark's driver (bench/paging.sh builds and runs it): the
// real server and notifier in this process on a throwaway database, the ntfy
// stand-in answering at once, and five measurements:
//   1  time to page: 50 webhooks over 5 s, each opening an incident, from the
//      webhook's answer to the stand-in receiving the page
//   2  delivery cost: one pass delivering 100 due rows, and the database
//      statements (round trips) per page
//   3  one escalation pass over 10,000 open incidents of laddered teams,
//      1,000 of them due, and its time and statements per due incident
//   4  case 1 again with the stand-in hanging the first request: how long
//      the other pages wait
//   5  a backlog of 1,970 due pages and no commit to wake delivery: how long
//      a notifier started on it takes to send them all
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "core/time.h"
#include "core/token.h"
#include "db/db.h"
#include "http/server.h"
#include "paging/escalation.h"
#include "paging/notifier.h"
#include "paging/worker.h"
#include "routes.h"
#include "settings/settings.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"

using namespace mirvak;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the statements a pass sends: each is one round trip.
class countingQuerier : public db::querier {
 public:
  explicit countingQuerier(db::querier& inner) : inner_(inner) {}
  using db::querier::run;
  db::Result run(std::string_view sql, const db::Params& params, db::Planning planning) override {
    ++count;
    return inner_.run(sql, params, planning);
  }
  int64_t count = 0;

 private:
  db::querier& inner_;
};

// The statements PostgreSQL has run on this database so far, counted by
// pg_stat_statements (bench/paging.sh loads it); -1 without it.
int64_t statementsSoFar(db::Pool& pool) {
  try {
    return pool
        .queryRow(
            "SELECT COALESCE(sum(s.calls), 0)::bigint FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
            "WHERE d.datname = current_database() AND s.query NOT LIKE '%pg_stat_statements%'")
        ->i64(0);
  } catch (const std::exception&) {
    return -1;
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct percentiles {
  double p50, p99, max;
};
percentiles summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

std::string webhookBody(const std::string& name) {
  json::object alert{{"status", "firing"},
                     {"labels", json::object{{"alertname", name}, {"severity", "critical"}}},
                     {"annotations", json::object{}},
                     {"startsAt", "2026-03-01T10:00:00Z"},
                     {"endsAt", "0001-01-01T00:00:00Z"},
                     {"generatorURL", ""},
                     {"fingerprint", name}};
  return json::serialize(json::object{{"version", "4"},
                                      {"status", "firing"},
                                      {"groupKey", name},
                                      {"groupLabels", json::object{{"alertname", name}}},
                                      {"alerts", json::array{alert}}});
}

// 50 webhooks, one every 100 ms, each opening its own incident; the time
// from each webhook's answer to its page reaching the stand-in.
std::vector<double> timeToPage(uint16_t port, const std::string& key, test::NtfyStandin& ntfy, const std::string& tag) {
  constexpr int kHooks = 50;
  std::map<std::string, Clock::time_point> answered;
  const size_t before = ntfy.count();
  const auto start = Clock::now();
  for (int i = 0; i < kHooks; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
    const std::string name = tag + std::to_string(i);
    auto r = test::httpRequest(port, "POST", "/api/integrations/" + key + "/alertmanager", webhookBody(name),
                               {{"Content-Type", "application/json"}});
    answered[name] = Clock::now();
    if (r.status != 200) std::fprintf(stderr, "webhook %s: %d %s\n", name.c_str(), r.status, r.body.c_str());
  }
  if (!ntfy.waitFor(before + kHooks, std::chrono::seconds(120))) std::fprintf(stderr, "pages missing\n");
  std::vector<double> out;
  for (const auto& p : ntfy.publications()) {
    if (!p.json.is_object() || !p.json.as_object().contains("title")) continue;
    auto it = answered.find(std::string(p.json.at("title").as_string()));
    if (it != answered.end()) out.push_back(ms(p.at - it->second));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: paging_bench DSN\n");
    return 2;
  }
  const std::string dsn = argv[1];
  auto pool = db::Open(dsn);
  db::Migrate(*pool);

  test::NtfyStandin ntfy;
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.NtfyURL = ntfy.url();
  cfg.PublicURL = "http://127.0.0.1:8080";
  cfg.NotifyRepeat = std::chrono::minutes(15);
  cfg.StaleAfter = std::chrono::hours(6);
  cfg.ArchiveAfter = std::chrono::hours(168);
  const NotifyConfig nc = notifyConfigFrom(cfg);
  settings::SeedSettings({}, *pool, cfg);
  Routes routes = NewRouter(pool, "bench", nc, cfg);
  ServerOptions so;
  so.addr = cfg.Addr;
  so.laneOf = routes.laneOf;
  Server server(so, routes.handler);
  server.listen();
  std::thread serving([&] { server.serve(); });

  const int64_t team = pool->queryRow("INSERT INTO teams (name) VALUES ('bench') RETURNING id")->i64(0);
  const int64_t alice =
      pool->queryRow("INSERT INTO users (username, email, ntfy_topic) VALUES ('alice', 'a@x', 'alice') RETURNING id")
          ->i64(0);
  pool->exec("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, 'owner')", team, alice);
  pool->exec(
      "INSERT INTO schedule_entries (team_id, user_id, date) VALUES ($1, $2, to_char(now() AT TIME ZONE 'UTC', "
      "'YYYY-MM-DD'))",
      team, alice);
  const std::string key = randomToken();
  pool->exec("INSERT INTO integrations (team_id, kind, name, key_hash) VALUES ($1, 'alertmanager', 'b', $2)", team,
             hashToken(key));

  auto notifier = paging::StartNotifier(pool, dsn, nc);
  notifier->waitIdle();

  // 1: time to page.
  const percentiles c1 = summarise(timeToPage(server.port(), key, ntfy, "Page"));
  // 4: the same, with the ntfy server hanging the first request past the client's time-out.
  notifier->waitIdle();
  ntfy.hangNext(1);
  const percentiles c4 = summarise(timeToPage(server.port(), key, ntfy, "Hung"));
  notifier->stop();

  // 2: one delivery pass of 100 due rows of open incidents.
  pool->exec(
      "INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after) "
      "SELECT id, $2, 'alice', 'triggered', 0, 0 FROM incidents WHERE team_id = $1 ORDER BY id LIMIT 100",
      team, alice);
  auto transport = paging::httpTransport();
  countingQuerier counted(*pool);
  auto t0 = Clock::now();
  const auto d = paging::deliverPending({}, counted, nc, *transport);
  const double c2 = ms(Clock::now() - t0);

  // 5: 1,970 due pages written without NOTIFY, and a notifier that does not
  // listen: only its pass at start, and the passes that follow a full batch.
  constexpr size_t kBacklog = 1970;
  pool->exec(
      "INSERT INTO notifications (incident_id, user_id, topic, kind, created_at, send_after) "
      "SELECT i.id, $2, 'alice', 'triggered', 0, 0 FROM incidents i CROSS JOIN generate_series(1, 20) g "
      "WHERE i.team_id = $1 LIMIT $3",
      team, alice, static_cast<int64_t>(kBacklog));
  const size_t before5 = ntfy.count();
  paging::NotifierOptions quiet;
  quiet.listen = false;
  t0 = Clock::now();
  auto drainer = paging::StartNotifier(pool, dsn, nc, quiet);
  ntfy.waitFor(before5 + kBacklog, std::chrono::seconds(120));
  const double c5 = ms(Clock::now() - t0);
  const size_t got5 = ntfy.count() - before5;
  drainer->stop();

  // 3: one escalation pass: 100 laddered teams, 10,000 open incidents at
  // level 1, the oldest 1,000 past their wait.
  const int64_t now = nowUnix();
  pool->exec("INSERT INTO teams (name) SELECT 'ladder-' || g FROM generate_series(1, 100) g");
  pool->exec("INSERT INTO escalation_policies (team_id) SELECT id FROM teams WHERE name LIKE 'ladder-%'");
  pool->exec(
      "INSERT INTO escalation_levels (team_id, \"position\", timeout_seconds) "
      "SELECT t.id, p, 300 FROM teams t, generate_series(1, 2) p WHERE t.name LIKE 'ladder-%'");
  pool->exec(
      "INSERT INTO escalation_targets (level_id, kind, user_id) SELECT l.id, 'user', $1 "
      "FROM escalation_levels l JOIN teams t ON t.id = l.team_id WHERE t.name LIKE 'ladder-%'",
      alice);
  pool->exec(
      "INSERT INTO incidents (team_id, group_key, title, status, triggered_at, escalation_level, "
      "escalation_level_at) SELECT t.id, 'esc-' || g, 'Esc', 'triggered', $1::bigint, 1, "
      "CASE WHEN g <= 1000 THEN $1::bigint - 600 ELSE $1::bigint - 60 END "
      "FROM generate_series(1, 10000) g JOIN teams t ON t.name = 'ladder-' || (1 + g % 100)",
      now);
  pool->exec("ANALYZE");
  const int64_t statementsBefore = statementsSoFar(*pool);
  t0 = Clock::now();
  const auto e = paging::escalate({}, *pool, nc, now);
  const double c3 = ms(Clock::now() - t0);
  const int64_t statementsAfter = statementsSoFar(*pool);

  std::printf("case 1 time to page (50 webhooks over 5 s): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", c1.p50, c1.p99,
              c1.max);
  std::printf("case 2 delivery pass: %lld pages in %.1f ms (%.2f ms/page), %.1f statements per page\n",
              static_cast<long long>(d.delivered), c2, c2 / std::max<int64_t>(d.delivered, 1),
              static_cast<double>(counted.count) / std::max<int64_t>(d.delivered, 1));
  std::printf("case 3 escalation pass: 10000 open, %lld due, %lld advanced in %.1f ms (%.3f ms per due incident)",
              static_cast<long long>(e.due), static_cast<long long>(e.advanced), c3,
              c3 / static_cast<double>(std::max<int64_t>(e.due, 1)));
  if (statementsBefore >= 0 && statementsAfter >= 0)
    std::printf(", %.2f statements per due incident", static_cast<double>(statementsAfter - statementsBefore) /
                                                          static_cast<double>(std::max<int64_t>(e.due, 1)));
  std::printf("\n");
  std::printf("case 4 time to page, first request hung: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", c4.p50, c4.p99,
              c4.max);
  std::printf("case 5 backlog without wake-ups: %zu of %zu pages delivered in %.1f ms\n", got5, kBacklog, c5);
  server.shutdown(std::chrono::seconds(2));
  serving.join();
  pool->close();
  return 0;
}
