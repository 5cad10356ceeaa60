// Load generator for bench/ingest.sh: concurrent senders posting
// Alertmanager webhook bodies over keep-alive HTTP/1.1 connections.
//
//   ingest_load once   <port> <key>                       the re-send body, once
//   ingest_load resend <port> <key> <seconds> <senders>   the re-send body, in a loop
//   ingest_load storm  <port> <key> <senders> <alerts> <groups> <per-body> [prefix]
//                      (fingerprints and group keys begin with prefix, "storm-" by default)
//   ingest_load large  <port> <key> <bytes>               one body of as many small alerts as fit
//
// Standard library and POSIX sockets only, so the script compiles it directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds at most one keep-alive connection to a loopback port, opened by the first post and kept
// between calls. fd_ is -1 whenever no socket is held, and buf_ keeps bytes received but not yet
// consumed. Nothing here locks, so each sender thread makes its own.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { close(); }

  // One POST; returns the status, 0 on a transport failure (reconnects next
  // time). A keep-alive connection the server closed meanwhile is retried
  // once unless tries is 1.
  int post(const std::string& target, const std::string& body, int tries = 2) {
    // With the default two tries, a send or read that fails on the kept connection closes it, and
    // the second round connects afresh. A refused connect ends the call at once. A retry sends the
    // whole body again, so the server can receive the same body twice.
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (fd_ < 0 && !connect()) return 0;
      std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!sendAll(req)) {
        close();
        continue;
      }
      int status = readResponse();
      if (status == 0) {
        close();
        continue;
      }
      return status;
    }
    return 0;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    // Without this, Nagle's algorithm could hold back the tail of a request until earlier data is
    // acknowledged, and that wait would count as server latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bytes left from the previous connection would otherwise be parsed as the start of the next
    // response.
    buf_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close harmless, as when the destructor follows a failed post, and
    // tells post to reconnect.
    fd_ = -1;
  }
  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return; the default SIGPIPE would end the whole process.
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // False covers both an orderly close by the peer (0) and a receive error (-1).
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Consumes exactly one response and returns its status, or 0 when the connection ends first.
  // With the blank line at offset 60 and a body of 2 bytes, it waits for 60 + 4 + 2 = 66 bytes and
  // then drops them.
  int readResponse() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    // "HTTP/1.1 " is nine characters, so the number starts at offset 9: "HTTP/1.1 200 OK" gives
    // 200.
    int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    // Header names are case-insensitive, so the searches run on a lower-cased copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // 15 is the length of "content-length:", and strtoul skips the space after it. Without the
    // header, length stays 0 and the body counts as empty.
    if (size_t p = lower.find("content-length:"); p != std::string::npos)
      length = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
    while (buf_.size() < end + 4 + length)
      if (!fill()) return 0;
    buf_.erase(0, end + 4 + length);
    // The status is still returned; the next post finds fd_ at -1 and opens a new connection.
    if (lower.find("connection: close") != std::string::npos) close();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

std::string alertJSON(const std::string& fp, const std::string& name, const std::string& instance) {
  return "{\"status\":\"firing\",\"labels\":{\"alertname\":\"" + name + "\",\"instance\":\"" + instance +
         "\",\"severity\":\"warning\"},\"annotations\":{\"summary\":\"load on " + instance +
         "\"},\"startsAt\":\"2026-03-01T10:00:00Z\",\"endsAt\":\"0001-01-01T00:00:00Z\","
         "\"generatorURL\":\"http://prometheus.example/graph\",\"fingerprint\":\"" +
         fp + "\"}";
}

std::string bodyJSON(const std::string& group, const std::string& name, const std::vector<std::string>& alerts) {
  std::string s = "{\"version\":\"4\",\"status\":\"firing\",\"receiver\":\"mirvak\",\"groupKey\":\"" + group +
                  "\",\"groupLabels\":{\"alertname\":\"" + name + "\"},\"alerts\":[";
  for (size_t i = 0; i < alerts.size(); ++i) s += (i ? "," : "") + alerts[i];
  return s + "]}";
}

// The re-send body: 10 firing alerts of one group.
std::string resendBody() {
  std::vector<std::string> alerts;
  for (int i = 0; i < 10; ++i)
    alerts.push_back(alertJSON("bench-r-" + std::to_string(i), "BenchLoad", "host-" + std::to_string(i)));
  return bodyJSON("bench-resend", "BenchLoad", alerts);
}

// Picks the nearest rank for p between 0 and 1: with 10 values, 0.50 gives index 5 (4.5 + 0.5) and
// 0.99 gives index 9 (9.41 cut down). nth_element reorders v but keeps its values, so further
// percentiles can be taken from the same vector. Empty input gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Exit code 2 marks a bad command line, apart from the 1 that once mode returns for an answer
// other than 200.
int usage() {
  std::fprintf(stderr, "usage: ingest_load once|resend|storm <port> <key> ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string target = std::string("/api/integrations/") + argv[3] + "/alertmanager";

  if (mode == "once") {
    Conn c(port);
    int status = c.post(target, resendBody());
    std::printf("%d\n", status);
    return status == 200 ? 0 : 1;
  }

  if (mode == "resend" && argc == 6) {
    const double seconds = std::atof(argv[4]);
    const int senders = std::atoi(argv[5]);
    const std::string body = resendBody();
    std::vector<std::vector<double>> lat(static_cast<size_t>(senders));
    std::atomic<long> errors{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        Conn c(port);
        while (Clock::now() < deadline) {
          auto t0 = Clock::now();
          int status = c.post(target, body);
          auto t1 = Clock::now();
          if (status != 200) ++errors;
          lat[static_cast<size_t>(s)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    const double rate = static_cast<double>(all.size()) / elapsed;
    double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    // webhooks webhooks/s alerts/s p50_ms p99_ms errors
    std::printf("%zu %.1f %.1f %.2f %.2f %ld\n", all.size(), rate, rate * 10, p50, p99, errors.load());
    return 0;
  }

  if (mode == "storm" && (argc == 8 || argc == 9)) {
    const std::string prefix = argc == 9 ? argv[8] : "storm-";
    const int senders = std::atoi(argv[4]);
    const int total = std::atoi(argv[5]);
    const int groups = std::atoi(argv[6]);
    const int perBody = std::atoi(argv[7]);
    const int perGroup = total / groups;
    std::vector<std::string> bodies;
    for (int g = 0; g < groups; ++g) {
      for (int off = 0; off < perGroup; off += perBody) {
        std::vector<std::string> alerts;
        for (int i = off; i < std::min(off + perBody, perGroup); ++i)
          alerts.push_back(alertJSON(prefix + std::to_string(g) + "-" + std::to_string(i), "Storm" + std::to_string(g),
                                     "host-" + std::to_string(i)));
        bodies.push_back(bodyJSON(prefix + std::to_string(g), "Storm" + std::to_string(g), alerts));
      }
    }
    std::atomic<size_t> next{0};
    std::atomic<long> errors{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&] {
        Conn c(port);
        for (size_t i; (i = next++) < bodies.size();)
          if (c.post(target, bodies[i]) != 200) ++errors;
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // bodies seconds alerts/s errors
    std::printf("%zu %.3f %.1f %ld\n", bodies.size(), elapsed, groups * perGroup / elapsed, errors.load());
    return 0;
  }
  if (mode == "large" && argc == 5) {
    const size_t limit = std::strtoul(argv[4], nullptr, 10);
    std::string body = R"({"groupKey":"large","groupLabels":{"alertname":"Large"},"alerts":[)";
    int n = 0;
    for (;; ++n) {
      std::string a = std::string(n ? "," : "") +
                      R"({"status":"firing","labels":{"alertname":"Large"},"startsAt":"2026-03-01T10:00:00Z",)" +
                      R"("fingerprint":"large-)" + std::to_string(n) + "\"}";
      if (body.size() + a.size() + 2 > limit) break;
      body += a;
    }
    body += "]}";
    Conn c(port);
    const auto start = Clock::now();
    int status = c.post(target, body, 1);  // a closed connection is the answer: past the deadline
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // alerts bytes seconds status
    std::printf("%d %zu %.3f %d\n", n, body.size(), elapsed, status);
    return 0;
  }
  return usage();
}
