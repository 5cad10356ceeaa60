// A real Prometheus scraping the server with an instance service account's
// key: after webhooks arrive, its query API reads back what they counted.
#include <chrono>
#include <fstream>
#include <thread>

#include "core/metrics.h"
#include "e2e/child_process.h"
#include "metrics/exposition.h"
#include "support/api_fixture.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

inline constexpr const char* kPrometheusBin = "/usr/bin/prometheus";

// Runs a Prometheus child process against one local target and reads its answers back over HTTP.
// The constructor writes the configuration and starts the process; waitReady must succeed before
// query or waitFor can mean anything.
class Prometheus {
 public:
  Prometheus(uint16_t target, const std::string& key) : proc_("mirvak-prom-") {
    port_ = freePort();
    const std::string& dir = proc_.dir();
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the process starts and reads it. The key sits in single-quoted YAML and so must
    // contain no single quote.
    std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  scrape_timeout: 1s\n"
                                              "scrape_configs:\n"
                                              "  - job_name: mirvak\n"
                                              "    metrics_path: /metrics\n"
                                              "    authorization:\n"
                                              "      type: Bearer\n"
                                              "      credentials: '"
                                           << key
                                           << "'\n"
                                              "    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << target << "']\n";
    proc_.start({kPrometheusBin, "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
  }
  std::string output() const { return proc_.output(); }
  bool waitReady() { return ChildProcess::waitReady(port_, "/-/ready"); }

  // The value of an instant query with one result; NaN when it has none yet.
  double query(const std::string& promql) {
    std::string target = "/api/v1/query?query=";
    // PromQL is full of braces, quotes and equals signs, so all but letters, digits and
    // underscores are percent-encoded: up{job="x"} becomes up%7Bjob%3D%22x%22%7D. The unsigned
    // type keeps isalnum defined and the hex at two digits for bytes above 127.
    for (unsigned char c : promql) {
      if (std::isalnum(c) || c == '_') target += static_cast<char>(c);
      else target += fmt::format("%{:02X}", c);
    }
    HttpResult r = httpRequest(port_, "GET", target);
    if (r.status != 200) return std::nan("");
    const json::value v = json::parse(r.body);
    const json::array& result = v.at("data").at("result").as_array();
    // A series not scraped yet gives an empty result; a selector matching several series also ends
    // here, so callers must narrow or aggregate to one.
    if (result.size() != 1) return std::nan("");
    // A sample is a pair of timestamp and value, the value sent as a string.
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

  // Polls until the query gives want (30 s at most); returns the last value.
  double waitFor(const std::string& promql, double want) {
    double got = std::nan("");
    for (int i = 0; i < 300; ++i) {
      got = query(promql);
      // NaN equals nothing, so a missing series just means another round. The match is exact: a
      // counter that has passed want never matches, and its last value is returned for the
      // caller's assertion to show.
      if (got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
};

class PrometheusE2E : public ApiTest {};

TEST_F(PrometheusE2E, ScrapesTheServerWithAServiceAccountKeyAndSeesTheWebhooks) {
  if (::access(kPrometheusBin, X_OK) != 0)
    GTEST_SKIP() << kPrometheusBin << " is not installed (scripts/deps.sh installs prometheus)";

  TestServer srv(router);
  const int64_t teamID = team("ops");
  const std::string key = integration(teamID);
  const seed::Keyed scraper = seed::serviceAccount(*db, "prometheus");

  // Whatever this process counted before: the figures below are on top.
  const auto before = parseExposition(metrics::exposition());
  // A series absent from the baseline reads as NaN and counts as zero, so a delta can be added to
  // it.
  auto base = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    double v = sampleValue(before, name, labels);
    return std::isnan(v) ? 0.0 : v;
  };

  const std::string path = "/api/integrations/" + key + "/alertmanager";
  auto post = [&](const std::string& target, const std::string& body) {
    return httpRequest(srv.port(), "POST", target, body, {{"Content-Type", "application/json"}}).status;
  };
  ASSERT_EQ(post(path, amBody("disk", {AM("d1"), AM("d2")}, {{"alertname", "DiskFull"}})), 200);
  ASSERT_EQ(post(path, amBody("load", {AM("l1")})), 200);
  // Each refusal has one cause: here a well-formed body under an unknown key, next a valid key
  // with a broken body.
  ASSERT_EQ(post("/api/integrations/not-a-key/alertmanager", amBody("load", {AM("l1")})), 401);
  ASSERT_EQ(post(path, "{broken"), 400);

  // Started after the posts, so the webhook counters no longer move and can be compared for
  // equality.
  Prometheus prom(srv.port(), scraper.key);
  ASSERT_TRUE(prom.waitReady()) << prom.output();

  // Prometheus sets up to 1 only when a scrape succeeds, so a refused key would leave it at 0.
  EXPECT_EQ(prom.waitFor(R"(up{job="mirvak"})", 1), 1) << prom.output();
  // Four posts were received; the two accepted ones carried 2 + 1 = 3 alerts and opened one
  // incident each. With a baseline of 5 received, the loop waits for 9.
  struct Want {
    std::string name;
    std::map<std::string, std::string> labels;
    double delta;
  } wants[] = {
      {"mirvak_webhooks_received_total", {}, 4},
      {"mirvak_alerts_ingested_total", {}, 3},
      {"mirvak_incidents_opened_total", {}, 2},
      {"mirvak_webhooks_refused_total", {{"reason", "unknown_key"}}, 1},
      {"mirvak_webhooks_refused_total", {{"reason", "malformed"}}, 1},
      {"mirvak_http_requests_total",
       {{"route", "/api/integrations/{key}/alertmanager"}, {"method", "POST"}, {"status", "200"}},
       2},
  };
  for (const auto& w : wants) {
    // The job label is added by Prometheus while scraping, so it belongs in the selector but not
    // in the baseline lookup. One result reads
    // mirvak_webhooks_refused_total{job="mirvak",reason="malformed"}.
    std::string promql = w.name + "{job=\"mirvak\"";
    for (const auto& [k, v] : w.labels) promql += "," + k + "=\"" + v + "\"";
    promql += "}";
    SCOPED_TRACE(promql);
    EXPECT_EQ(prom.waitFor(promql, base(w.name, w.labels) + w.delta), base(w.name, w.labels) + w.delta);
  }
  // Every scrape was authorised; from the second on, the earlier ones show
  // as 200s of the route itself.
  EXPECT_EQ(prom.waitFor(R"(sum(mirvak_http_requests_total{route="/metrics",status="200"}) >= bool 1)", 1), 1);
  // Counting no series yields an empty result rather than 0, hence NaN. One query is enough, as
  // the line above has already waited for this route's series to be stored.
  EXPECT_TRUE(std::isnan(prom.query(R"(count(mirvak_http_requests_total{route="/metrics",status!="200"}))")));
}

}  // namespace
}  // namespace mirvak::test
