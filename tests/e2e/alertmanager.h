#pragma once
// The real Alertmanager as a child process of the test, delivering its
// webhooks to a given URL; stopped by its PID.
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
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace mirvak::test {

inline constexpr const char* kAlertmanagerBin = "/usr/bin/prometheus-alertmanager";

inline uint16_t freePort() {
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
  // repeatInterval: how often Alertmanager re-sends a group that has not
  // changed (its own duration syntax).
  explicit Alertmanager(const std::string& webhookURL, const std::string& repeatInterval = "1h") {
    char tmpl[] = "/tmp/mirvak-am-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = freePort();
    std::ofstream(dir_ + "/alertmanager.yml") << "route:\n"
                                                 "  receiver: mirvak\n"
                                                 "  group_by: ['alertname']\n"
                                                 "  group_wait: 1s\n"
                                                 "  group_interval: 1s\n"
                                                 "  repeat_interval: "
                                              << repeatInterval
                                              << "\n"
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

}  // namespace mirvak::test
