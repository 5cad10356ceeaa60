#pragma once
// The real Alertmanager as a child process of the test, delivering its
// webhooks to a given URL; stopped by its PID.
#include <fstream>
#include <string>

#include "core/time.h"
#include "e2e/child_process.h"
#include "support/child_env.h"
#include "support/http_client.h"

namespace mirvak::test {

inline constexpr const char* kAlertmanagerBin = "/usr/bin/prometheus-alertmanager";

// Alertmanager as a child process, stopped by its PID.
class Alertmanager {
 public:
  // repeatInterval: how often Alertmanager re-sends a group that has not
  // changed (its own duration syntax).
  explicit Alertmanager(const std::string& webhookURL, const std::string& repeatInterval = "1h")
      : Alertmanager(Receiver{"    webhook_configs:\n"
                              "      - url: '" +
                              webhookURL +
                              "'\n"
                              "        send_resolved: true\n"},
                     repeatInterval) {}
  // Its receiver for the events format instead, delivering to url with the
  // integration key as routing key.
  struct PagerDuty {
    std::string url;
    std::string routingKey;
  };
  explicit Alertmanager(const PagerDuty& pd, const std::string& repeatInterval = "1h")
      : Alertmanager(Receiver{"    pagerduty_configs:\n"
                              "      - url: '" +
                              pd.url +
                              "'\n"
                              "        routing_key: '" +
                              pd.routingKey +
                              "'\n"
                              "        send_resolved: true\n"},
                     repeatInterval) {}

  uint16_t port() const { return port_; }
  // Now on Alertmanager's clock, which a moved test clock does not reach:
  // alert times sent to it must be on its clock or it refuses them.
  static int64_t now() { return nowUnix() - movedClockSeconds(); }
  std::string output() const { return proc_.output(); }
  bool waitReady() { return ChildProcess::waitReady(port_, "/-/ready"); }
  int post(const std::string& alertsJSON) {
    return httpRequest(port_, "POST", "/api/v2/alerts", alertsJSON, {{"Content-Type", "application/json"}}).status;
  }

 private:
  struct Receiver {
    std::string yaml;  // the receiver's lines after its name
  };
  Alertmanager(const Receiver& receiver, const std::string& repeatInterval) : proc_("mirvak-am-") {
    port_ = freePort();
    const std::string& dir = proc_.dir();
    std::ofstream(dir + "/alertmanager.yml") << "route:\n"
                                                "  receiver: mirvak\n"
                                                "  group_by: ['alertname']\n"
                                                "  group_wait: 1s\n"
                                                "  group_interval: 1s\n"
                                                "  repeat_interval: "
                                             << repeatInterval
                                             << "\n"
                                                "receivers:\n"
                                                "  - name: mirvak\n"
                                             << receiver.yaml;
    proc_.start({kAlertmanagerBin, "--config.file=" + dir + "/alertmanager.yml", "--storage.path=" + dir + "/data",
                 "--cluster.listen-address=", "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                 "--log.level=warn"});
  }

  ChildProcess proc_;
  uint16_t port_ = 0;
};

}  // namespace mirvak::test
