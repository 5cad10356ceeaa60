// What deploy/ ships to watch the server: the Prometheus alerting rules pass
// their promtool tests, and the rules and the Grafana dashboard name only
// metrics that the real server process exposes on /metrics.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/child_process.h"
#include "support/ntfy_standin.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {
namespace {

using namespace std::chrono_literals;

const std::string kDeploy = std::string(MIRVAK_SOURCE_DIR) + "/deploy";
constexpr const char* kPromtool = "/usr/bin/promtool";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command line; its output (both streams) and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Every mirvak_ metric name in the text.
std::set<std::string> namesIn(const std::string& text) {
  static const std::regex name(R"(\bmirvak_[a-z0-9_]+)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Deploy, TheAlertingRulesFireAsTheirTestsSay) {
  ASSERT_EQ(::access(kPromtool, X_OK), 0) << kPromtool << " is missing (scripts/deps.sh installs prometheus)";
  const auto [checked, checkStatus] =
      run(std::string(kPromtool) + " check rules " + kDeploy + "/prometheus/mirvak-rules.yml");
  EXPECT_EQ(checkStatus, 0) << checked;
  // promtool reads the rule files relative to the test file.
  const auto [tested, testStatus] =
      run(std::string(kPromtool) + " test rules " + kDeploy + "/prometheus/mirvak-rules.test.yml");
  EXPECT_EQ(testStatus, 0) << tested;
  std::printf("%s%s", checked.c_str(), tested.c_str());
}

TEST(Deploy, RulesAndDashboardNameOnlyMetricsTheServerExposes) {
  TestDB db;
  NtfyStandin ntfy;
  const seed::Keyed admin = seed::person(*db, "scraper", {.admin = true});
  const int64_t team = seed::team(*db, "ops");
  const std::string key = seed::integration(*db, team);
  const uint16_t port = freePort();
  ::setenv("MIRVAK_DB_DSN", db.dsn().c_str(), 1);
  ::setenv("MIRVAK_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("MIRVAK_NTFY_URL", ntfy.url().c_str(), 1);
  ::setenv("MIRVAK_NTFY_FALLBACK_TOPIC", "watch", 1);
  ChildProcess server("mirvak-deploy-");
  server.start({MIRVAK_SERVER_BIN});
  ASSERT_TRUE(ChildProcess::waitReady(port, "/healthz")) << server.output();
  // One of everything that makes a series appear: a request, a webhook, a
  // pass of each worker (both run one at start).
  ASSERT_EQ(
      httpRequest(
          port, "POST", "/api/integrations/" + key + "/alertmanager",
          R"({"version":"4","status":"firing","groupKey":"g","alerts":[{"status":"firing","labels":{"alertname":"A"},"fingerprint":"f"}]})",
          {{"Content-Type", "application/json"}})
          .status,
      200);
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = httpRequest(port, "GET", "/metrics", "", {{"Authorization", "Bearer " + admin.key}}).body;
    if (text.find(R"(worker="notifier")") != std::string::npos && text.find(R"(worker="sweeper")") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }

  // The names as the exposition declares them; a histogram's series carry suffixes.
  std::set<std::string> exposed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, type, name, kind;
    if (!(words >> hash >> type >> name >> kind) || hash != "#" || type != "TYPE") continue;
    exposed.insert(name);
    if (kind == "histogram")
      for (const char* suffix : {"_bucket", "_sum", "_count"}) exposed.insert(name + suffix);
  }
  ASSERT_TRUE(exposed.contains("mirvak_worker_last_success_timestamp_seconds")) << text;

  const std::string rules = readFile(kDeploy + "/prometheus/mirvak-rules.yml");
  const std::string dashboard = readFile(kDeploy + "/grafana/mirvak.json");
  boost::system::error_code ec;
  const json::value board = json::parse(dashboard, ec);
  ASSERT_FALSE(ec) << "deploy/grafana/mirvak.json is not JSON: " << ec.message();
  ASSERT_TRUE(board.is_object() && board.as_object().contains("panels"));

  const std::set<std::string> inRules = namesIn(rules), onBoard = namesIn(dashboard);
  EXPECT_FALSE(inRules.empty());
  for (const auto& n : inRules)
    EXPECT_TRUE(exposed.contains(n)) << "the rules name " << n << ", which the server does not expose";
  for (const auto& n : onBoard)
    EXPECT_TRUE(exposed.contains(n)) << "the dashboard names " << n << ", which the server does not expose";
  // What the rules watch, the dashboard shows.
  for (const auto& n : inRules)
    EXPECT_TRUE(onBoard.contains(n)) << n << " is watched by the rules but not on the dashboard";
  std::printf("the rules name %zu metrics, the dashboard %zu, of the %zu names the server exposes\n", inRules.size(),
              onBoard.size(), exposed.size());
}

}  // namespace
}  // namespace mirvak::test
