#pragma once
// Load on real server processes for the drills: webhook senders, API readers
// and a readiness probe, each answer journaled with when it was sent and
// answered, through a balancer the test takes a process out of and puts back;
// and the check of what the database holds afterwards.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"

namespace mirvak::test::drill {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// MIRVAK_DRILL_SCALE=drill: the longer run of bench/drills.sh.
inline bool atDrillScale() {
  const char* s = std::getenv("MIRVAK_DRILL_SCALE");
  return s && std::string_view(s) == "drill";
}

inline int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The environment of the next server process the test starts (a child gets
// the test's own): its database, its address, paging through the stand-in.
inline void serverEnv(const std::string& dsn, uint16_t port, const NtfyStandin& ntfy) {
  ::setenv("MIRVAK_DB_DSN", dsn.c_str(), 1);
  ::setenv("MIRVAK_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("MIRVAK_NTFY_URL", ntfy.url().c_str(), 1);
  ::setenv("MIRVAK_NTFY_FALLBACK_TOPIC", "drill", 1);
  ::setenv("MIRVAK_PUBLIC_URL", "https://pager.example.com", 1);
}

// One request: milliseconds since the drill began when it was sent and when
// its answer came; status 0 for no answer, -1 for a refused connection.
struct Answer {
  int64_t sent = 0;
  int64_t answered = 0;
  int status = -1;
};

// The processes traffic goes to, in turn, as a load balancer spreads it.
class Balancer {
 public:
  explicit Balancer(std::vector<uint16_t> ports) : ports_(std::move(ports)) {}
  uint16_t pick() {
    std::lock_guard g(mu_);
    return ports_.empty() ? 0 : ports_[next_++ % ports_.size()];
  }
  void remove(uint16_t port) {
    std::lock_guard g(mu_);
    std::erase(ports_, port);
  }
  void add(uint16_t port) {
    std::lock_guard g(mu_);
    ports_.push_back(port);
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> ports_;
  size_t next_ = 0;
};

// Requests of one kind sent over and over from a few threads until stop().
class Load {
 public:
  using Make = std::function<void(int64_t i, std::string& method, std::string& target, std::string& body)>;
  Load(Balancer& lb, Clock::time_point t0, int threads, Make make, HeaderList headers,
       std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : lb_(lb), t0_(t0), make_(std::move(make)), headers_(std::move(headers)), pause_(pause) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~Load() { stop(); }
  void stop() {
    stop_ = true;
    threads_.clear();  // joins
  }
  // By request number.
  std::vector<Answer> answers() const {
    std::lock_guard g(mu_);
    std::vector<Answer> out;
    for (const auto& [i, a] : got_) out.push_back(a);
    return out;
  }
  std::map<int64_t, Answer> byNumber() const {
    std::lock_guard g(mu_);
    return got_;
  }

 private:
  int64_t now() const { return msSince(t0_); }
  void run() {
    while (!stop_) {
      const int64_t i = next_++;
      std::string method, target, body;
      make_(i, method, target, body);
      Answer a;
      a.sent = now();
      try {
        const uint16_t port = lb_.pick();
        if (port != 0) a.status = httpRequest(port, method, target, body, headers_, std::chrono::seconds(15)).status;
      } catch (const std::exception&) {
        a.status = -1;  // refused: nothing listens there now
      }
      a.answered = now();
      {
        std::lock_guard g(mu_);
        got_[i] = a;
      }
      if (a.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no spinning through an outage
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
  }

  Balancer& lb_;
  Clock::time_point t0_;
  Make make_;
  HeaderList headers_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> next_{0};
  mutable std::mutex mu_;
  std::map<int64_t, Answer> got_;
  std::vector<std::jthread> threads_;
};

// Body i of a storm tagged tag (no "-" in it): alertsPerBody firing alerts
// with fingerprints "<tag>-<i>-<j>" in the group "<tag>-g<i % groups>".
inline std::string stormBody(const std::string& tag, int64_t i, int groups, int alertsPerBody) {
  const std::string group = fmt::format("{}-g{}", tag, i % groups);
  std::string s = R"({"version":"4","status":"firing","groupKey":")" + group +
                  R"(","groupLabels":{"alertname":"Drill"},"alerts":[)";
  for (int j = 0; j < alertsPerBody; ++j) {
    const std::string fp = fmt::format("{}-{}-{}", tag, i, j);
    s += (j ? "," : "") + std::string(R"({"status":"firing","labels":{"alertname":"Drill","instance":")") + fp +
         R"("},"annotations":{},"startsAt":"2026-03-01T10:00:00Z","fingerprint":")" + fp + "\"}";
  }
  return s + "]}";
}

// Webhook senders of a storm: bodies 0, 1, 2... to the integration's URL.
inline Load::Make stormOf(std::string integrationKey, std::string tag, int groups, int alertsPerBody) {
  return [key = std::move(integrationKey), tag = std::move(tag), groups, alertsPerBody](
             int64_t i, std::string& method, std::string& target, std::string& body) {
    method = "POST";
    target = "/api/integrations/" + key + "/alertmanager";
    body = stormBody(tag, i, groups, alertsPerBody);
  };
}

inline Load::Make get(std::string target) {
  return [target = std::move(target)](int64_t, std::string& method, std::string& t, std::string&) {
    method = "GET";
    t = target;
  };
}

inline const HeaderList kJson = {{"Content-Type", "application/json"}};

// "200×12 503×3 no-answer×1" of the answers sent in [from, to] (ms).
inline std::string statuses(const std::vector<Answer>& answers, int64_t from = 0,
                            int64_t to = std::numeric_limits<int64_t>::max()) {
  std::map<int, int> n;
  for (const Answer& a : answers)
    if (a.sent >= from && a.sent <= to) ++n[a.status];
  std::string out;
  for (const auto& [status, count] : n) {
    const std::string name = status == 0 ? "no-answer" : status == -1 ? "refused" : std::to_string(status);
    out += fmt::format("{}{}×{}", out.empty() ? "" : " ", name, count);
  }
  return out.empty() ? "none" : out;
}

// Answers other than 200 and 503 (a 500, a 404...).
inline int neither200Nor503(const std::vector<Answer>& answers) {
  int n = 0;
  for (const Answer& a : answers)
    if (a.status > 0 && a.status != 200 && a.status != 503) ++n;
  return n;
}

// What the database holds for a storm's bodies.
struct Stored {
  int64_t sent = 0, ok = 0, notOk = 0;
  int64_t lost = 0;   // answered 200 with an alert or a link missing
  int64_t half = 0;   // not answered 200, some but not all of its alerts stored
  int64_t whole = 0;  // not answered 200 and stored whole all the same
  int64_t incidents = 0, groups = 0;
  int64_t badPages = 0;  // incidents without exactly one opening page
  int64_t unsent = 0;    // opening pages not marked sent
  std::set<int64_t> incidentIDs;

  std::string summary() const {
    return fmt::format(
        "bodies sent {}: answered 200 {}, otherwise {} (of these stored whole {}, half stored {}); lost {}; "
        "incidents {} for {} groups, {} without exactly one opening page",
        sent, ok, notOk, whole, half, lost, incidents, groups, badPages);
  }
};

inline Stored checkStored(db::querier& q, const std::string& tag, const std::map<int64_t, Answer>& bodies, int groups,
                          int alertsPerBody) {
  Stored s;
  std::map<int64_t, std::pair<int64_t, int64_t>> stored;  // body -> alerts, linked
  for (const db::Row& r : q.query(
           "SELECT split_part(a.fingerprint, '-', 2)::bigint AS body, count(*) AS n, "
           "count(*) FILTER (WHERE EXISTS (SELECT 1 FROM incident_alerts ia JOIN incidents i ON i.id = ia.incident_id "
           "  WHERE ia.alert_id = a.id AND i.group_key = $1 || '-g' || (split_part(a.fingerprint, '-', 2)::bigint % "
           "$2))) "
           "  AS linked "
           "FROM alerts a WHERE a.fingerprint LIKE $1 || '-%' GROUP BY 1",
           tag, int64_t{groups}))
    stored[r.i64(0)] = {r.i64(1), r.i64(2)};
  for (const auto& [i, a] : bodies) {
    ++s.sent;
    const auto [n, linked] = stored.contains(i) ? stored[i] : std::pair<int64_t, int64_t>{0, 0};
    if (a.status == 200) {
      ++s.ok;
      if (n < alertsPerBody || linked < alertsPerBody) ++s.lost;
    } else {
      ++s.notOk;
      if (n > 0 && n < alertsPerBody) ++s.half;
      if (n == alertsPerBody) ++s.whole;
    }
  }
  for (const db::Row& r :
       q.query("SELECT i.id, i.group_key, "
               "(SELECT count(*) FROM notifications n WHERE n.incident_id = i.id AND n.kind = 'triggered'), "
               "(SELECT count(*) FROM notifications n WHERE n.incident_id = i.id AND n.kind = 'triggered' "
               "   AND n.sent_at IS NULL) "
               "FROM incidents i WHERE i.group_key LIKE $1 || '-g%'",
               tag)) {
    ++s.incidents;
    s.incidentIDs.insert(r.i64(0));
    if (r.i64(2) != 1) ++s.badPages;
    s.unsent += r.i64(3);
  }
  s.groups =
      q.queryRow("SELECT count(DISTINCT group_key) FROM incidents WHERE group_key LIKE $1 || '-g%'", tag)->i64(0);
  return s;
}

// Pages the stand-in received, by incident id (from the page's link).
inline std::map<int64_t, int> pagesByIncident(const NtfyStandin& ntfy) {
  std::map<int64_t, int> out;
  for (const auto& p : ntfy.publications()) {
    if (!p.json.is_object() || !p.json.as_object().contains("click")) continue;
    const std::string click(p.json.at("click").as_string());
    const size_t slash = click.rfind('/');
    if (slash != std::string::npos) ++out[std::stoll(click.substr(slash + 1))];
  }
  return out;
}

}  // namespace mirvak::test::drill
