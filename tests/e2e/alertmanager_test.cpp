// The real Alertmanager delivering to the server: alerts pushed to it open
// one incident assigned to the person on call, and resolving them there
// settles the incident.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "alerts/ingest_fixture.h"
#include "support/test_server.h"

namespace mirvak::test {
namespace {

constexpr const char* kAlertmanagerBin = "/usr/bin/prometheus-alertmanager";

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Alertmanager as a child process, stopped by its PID.
class Alertmanager {
 public:
  Alertmanager(const std::string& webhookURL) {
    char tmpl[] = "/tmp/mirvak-am-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = freePort();
    std::ofstream(dir_ + "/alertmanager.yml") << "route:\n"
                                                 "  receiver: mirvak\n"
                                                 "  group_by: ['alertname']\n"
                                                 "  group_wait: 1s\n"
                                                 "  group_interval: 1s\n"
                                                 "  repeat_interval: 1h\n"
                                                 "receivers:\n"
                                                 "  - name: mirvak\n"
                                                 "    webhook_configs:\n"
                                                 "      - url: '"
                                              << webhookURL
                                              << "'\n"
                                                 "        send_resolved: true\n";
    std::vector<std::string> args = {kAlertmanagerBin,
                                     "--config.file=" + dir_ + "/alertmanager.yml",
                                     "--storage.path=" + dir_ + "/data",
                                     "--cluster.listen-address=",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--log.level=warn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logPath = dir_ + "/output.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Alertmanager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  std::string output() const {
    std::ifstream in(dir_ + "/output.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitReady() {
    for (int i = 0; i < 200; ++i) {
      try {
        if (httpRequest(port_, "GET", "/-/ready", "", {}, std::chrono::seconds(2)).status == 200) return true;
      } catch (const std::exception&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  int post(const std::string& alertsJSON) {
    return httpRequest(port_, "POST", "/api/v2/alerts", alertsJSON, {{"Content-Type", "application/json"}}).status;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class AlertmanagerE2E : public IngestTest {};

TEST_F(AlertmanagerE2E, PushedAlertsOpenOneIncidentAndSettleWhenResolved) {
  if (::access(kAlertmanagerBin, X_OK) != 0)
    GTEST_SKIP() << kAlertmanagerBin << " is not installed (scripts/deps.sh installs prometheus-alertmanager)";

  TestServer srv(router);
  const int64_t teamID = team("ops");
  const int64_t alice = user("alice");
  member(teamID, alice, "owner");
  onCall(teamID, alice);
  const std::string key = integration(teamID);
  Alertmanager am("http://127.0.0.1:" + std::to_string(srv.port()) + "/api/integrations/" + key + "/alertmanager");
  ASSERT_TRUE(am.waitReady()) << am.output();

  const int64_t start = nowUnix() - 60;
  auto alertsJSON = [&](std::optional<int64_t> endsAt) {
    json::array list;
    for (const auto& [instance, severity] :
         std::vector<std::pair<std::string, std::string>>{{"db1", "warning"}, {"db2", "critical"}}) {
      json::object a;
      a["labels"] = json::object{{"alertname", "HighLoad"}, {"instance", instance}, {"severity", severity}};
      a["annotations"] = json::object{{"summary", "load on " + instance}};
      a["startsAt"] = rfc3339(start);
      if (endsAt) a["endsAt"] = rfc3339(*endsAt);
      a["generatorURL"] = "http://prometheus.example/graph";
      list.emplace_back(std::move(a));
    }
    return json::serialize(list);
  };

  auto waitFor = [&](const std::string& sql) {
    for (int i = 0; i < 300; ++i) {
      if (db->queryRow(sql, teamID)->boolean(0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  ASSERT_EQ(am.post(alertsJSON(std::nullopt)), 200) << am.output();
  ASSERT_TRUE(waitFor("SELECT count(*) = 2 FROM incident_alerts l JOIN incidents i ON i.id = l.incident_id "
                      "WHERE i.team_id = $1"))
      << am.output();

  auto incidents = db->query(
      "SELECT i.id, i.title, i.group_key, i.status, i.assigned_to, i.severity, i.group_labels::text "
      "FROM incidents i WHERE i.team_id = $1",
      teamID);
  ASSERT_EQ(incidents.size(), 1);
  const int64_t incident = incidents[0].i64(0);
  EXPECT_EQ(incidents[0].text(1), "HighLoad");
  EXPECT_EQ(incidents[0].text(2), "{}:{alertname=\"HighLoad\"}");
  EXPECT_EQ(incidents[0].text(3), "triggered");
  EXPECT_EQ(incidents[0].opt_i64(4), alice);
  EXPECT_EQ(incidents[0].opt_text(5), "critical");
  EXPECT_EQ(json::parse(incidents[0].text(6)), json::parse(R"({"alertname":"HighLoad"})"));
  auto alertRows = db->query("SELECT status, starts_at, ends_at FROM alerts WHERE team_id = $1", teamID);
  ASSERT_EQ(alertRows.size(), 2);
  for (const auto& r : alertRows) {
    EXPECT_EQ(r.text(0), "firing");
    EXPECT_EQ(r.i64(1), start);
    EXPECT_TRUE(r.isNull(2));  // Alertmanager sends the zero time for a firing alert
  }

  // Resolve both through Alertmanager: the same alerts with an end in the past.
  ASSERT_EQ(am.post(alertsJSON(nowUnix() - 1)), 200) << am.output();
  ASSERT_TRUE(waitFor("SELECT bool_and(status = 'resolved' AND resolution_source = 'alerts') FROM incidents "
                      "WHERE team_id = $1"))
      << am.output();

  std::vector<std::string> types;
  for (const auto& r : db->query("SELECT type FROM incident_events WHERE incident_id = $1 ORDER BY id", incident))
    types.push_back(r.text(0));
  EXPECT_EQ(types, (std::vector<std::string>{"triggered", "assigned", "alert_added", "alert_added", "alert_resolved",
                                             "alert_resolved", "resolved"}));
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM alerts WHERE team_id = $1 AND status = 'resolved' "
                         "AND resolution_source = 'alertmanager' AND ends_at IS NOT NULL",
                         teamID)
                ->i64(0),
            2);
  EXPECT_EQ(db->queryRow("SELECT count(*) FROM incidents WHERE team_id = $1", teamID)->i64(0), 1);
}

}  // namespace
}  // namespace mirvak::test
