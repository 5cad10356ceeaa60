// Load and stand-ins for bench/drills.sh. Standard library and POSIX
// sockets only, so the script compiles it directly.
//
//   drill_load storm <journal> <ports> <key> <senders> <groups> <per-body> <tag> <bodies>
//       Alertmanager bodies, each with <per-body> alerts of its own
//       ("<tag>-<body>-<n>") in group "<tag>-g<body % groups>", sent by
//       <senders> threads, body i to the i-th of the comma-separated ports.
//       <bodies> 0 sends until <journal>.stop exists.
//   drill_load api <journal> <port> <bearer key> <senders>
//       GET /api/incidents until <journal>.stop exists.
//   drill_load probe <journal> <port> <path>
//       GET <path> every 100 ms until <journal>.stop exists.
//   drill_load idle <port> <from address> <count> <report>
//       Holds <count> idle connections from <from address> (another
//       loopback address, such as 127.0.0.2), sending nothing; once a second
//       it opens again those the server closed. When <report>.stop exists it
//       writes "<opened> <closed at once> <closed later> <most kept at once>"
//       to <report> and ends ("at once": within a second of the connect;
//       "kept": open for more than a second).
//   drill_load ntfy <port> <log> <delay ms>
//       An ntfy stand-in: appends each published body as one line to <log>
//       and answers 200 after the delay; runs until killed.
//
// Journal lines: "<index> <status> <epoch ms at the answer> <ms taken>",
// status -1 when the connection was refused (nothing sent) and 0 when the
// request was sent and no answer came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t epochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one HTTP message (head and Content-Length body) from fd into
// head/body, keeping extra bytes in buf. False when the peer went away.
bool readMessage(int fd, std::string& buf, std::string& head, std::string& body) {
  size_t end;
  char tmp[16384];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  head = buf.substr(0, end);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t length = 0;
  if (size_t p = lower.find("content-length:"); p != std::string::npos)
    length = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
  while (buf.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  body = buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return true;
}

// One request per connection, so that a refused connection (nothing sent)
// and a request left without an answer are told apart.
int exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf, head, body;
  int status = 0;
  if (sendAll(fd, request) && readMessage(fd, buf, head, body) && head.size() > 12)
    status = std::atoi(head.c_str() + 9);
  ::close(fd);
  return status;
}

class Journal {
 public:
  explicit Journal(const std::string& path) : out_(path) {}
  void add(long index, int status, int64_t sentAt) {
    std::lock_guard g(mu_);
    const int64_t now = epochMs();
    out_ << index << ' ' << status << ' ' << now << ' ' << now - sentAt << '\n';
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

std::string alertJSON(const std::string& fp, const std::string& name) {
  return "{\"status\":\"firing\",\"labels\":{\"alertname\":\"" + name + "\",\"instance\":\"" + fp +
         "\",\"severity\":\"warning\"},\"annotations\":{\"summary\":\"drill " + fp +
         "\"},\"startsAt\":\"2026-03-01T10:00:00Z\",\"endsAt\":\"0001-01-01T00:00:00Z\","
         "\"generatorURL\":\"http://prometheus.example/graph\",\"fingerprint\":\"" +
         fp + "\"}";
}

std::string stormBody(const std::string& tag, long i, int groups, int perBody) {
  const std::string group = tag + "-g" + std::to_string(i % groups);
  const std::string name = "Drill" + std::to_string(i % groups);
  std::string s = "{\"version\":\"4\",\"status\":\"firing\",\"receiver\":\"mirvak\",\"groupKey\":\"" + group +
                  "\",\"groupLabels\":{\"alertname\":\"" + name + "\"},\"alerts\":[";
  for (int j = 0; j < perBody; ++j)
    s += (j ? "," : "") + alertJSON(tag + "-" + std::to_string(i) + "-" + std::to_string(j), name);
  return s + "]}";
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int storm(int argc, char** argv) {
  if (argc != 10) return 2;
  const std::string journalPath = argv[2];
  std::vector<int> ports;
  {
    std::stringstream ss(argv[3]);
    for (std::string p; std::getline(ss, p, ',');) ports.push_back(std::atoi(p.c_str()));
  }
  const std::string target = std::string("/api/integrations/") + argv[4] + "/alertmanager";
  const int senders = std::atoi(argv[5]), groups = std::atoi(argv[6]), perBody = std::atoi(argv[7]);
  const std::string tag = argv[8];
  const long bodies = std::atol(argv[9]);
  const std::string stop = journalPath + ".stop";
  Journal journal(journalPath);
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (long i;;) {
        i = next++;
        if (bodies > 0 ? i >= bodies : exists(stop)) return;
        const std::string request = post(target, stormBody(tag, i, groups, perBody));
        const int64_t sentAt = epochMs();
        int status = exchange(ports[static_cast<size_t>(i) % ports.size()], request);
        journal.add(i, status, sentAt);
        // Like a real sender, back off a little from a server that is down
        // or answers 503.
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

int api(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string journalPath = argv[2];
  const int port = std::atoi(argv[3]);
  const std::string request = std::string("GET /api/incidents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                              argv[4] + "\r\nConnection: close\r\n\r\n";
  const int senders = std::atoi(argv[5]);
  const std::string stop = journalPath + ".stop";
  Journal journal(journalPath);
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      while (!exists(stop)) {
        const int64_t sentAt = epochMs();
        int status = exchange(port, request);
        journal.add(next++, status, sentAt);
        std::this_thread::sleep_for(std::chrono::milliseconds(status != 200 ? 50 : 5));
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

int probe(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string journalPath = argv[2];
  const int port = std::atoi(argv[3]);
  const std::string request =
      std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string stop = journalPath + ".stop";
  Journal journal(journalPath);
  for (long i = 0; !exists(stop); ++i) {
    const int64_t sentAt = epochMs();
    journal.add(i, exchange(port, request), sentAt);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

int idle(int argc, char** argv) {
  if (argc != 6) return 2;
  const int port = std::atoi(argv[2]);
  const std::string from = argv[3];
  const size_t count = static_cast<size_t>(std::atol(argv[4]));
  const std::string report = argv[5];
  // As many descriptors as the hard limit allows: the holder itself needs
  // more than the usual soft limit.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  struct Slot {
    int fd = -1;
    int64_t openedAt = 0;
  };
  std::vector<Slot> slots(count);
  long opened = 0, closedAtOnce = 0, closedLater = 0;
  size_t mostOpen = 0;
  auto connectFrom = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int64_t lastRound = 0;
  while (!exists(report + ".stop")) {
    if (epochMs() - lastRound >= 1000) {
      lastRound = epochMs();
      for (Slot& s : slots) {
        if (s.fd >= 0) continue;
        s.fd = connectFrom();
        if (s.fd >= 0) {
          ++opened;
          s.openedAt = epochMs();
        }
      }
    }
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].fd < 0) continue;
      fds.push_back({slots[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    // Open for more than a second: kept by the server, not closed at once.
    size_t kept = 0;
    for (const Slot& sl : slots) kept += sl.fd >= 0 && epochMs() - sl.openedAt >= 1000;
    mostOpen = std::max(mostOpen, kept);
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Slot& s = slots[which[k]];
      char b[256];
      if (::recv(s.fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;  // (nothing is expected)
      ::close(s.fd);
      s.fd = -1;
      (epochMs() - s.openedAt < 1000 ? closedAtOnce : closedLater)++;
    }
  }
  for (Slot& s : slots)
    if (s.fd >= 0) ::close(s.fd);
  std::ofstream(report) << opened << ' ' << closedAtOnce << ' ' << closedLater << ' ' << mostOpen << '\n';
  return 0;
}

int ntfy(int argc, char** argv) {
  if (argc != 5) return 2;
  const int port = std::atoi(argv[2]);
  const int delay = std::atoi(argv[4]);
  std::ofstream log(argv[3], std::ios::app);
  std::mutex mu;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("ntfy stand-in: bind");
    return 1;
  }
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, delay, &log, &mu] {
      std::string buf, head, body;
      while (readMessage(fd, buf, head, body)) {
        {
          std::lock_guard g(mu);
          std::replace(body.begin(), body.end(), '\n', ' ');
          log << body << '\n';
          log.flush();
        }
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
      }
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "storm") rc = storm(argc, argv);
  else if (mode == "api") rc = api(argc, argv);
  else if (mode == "probe") rc = probe(argc, argv);
  else if (mode == "idle") rc = idle(argc, argv);
  else if (mode == "ntfy") rc = ntfy(argc, argv);
  if (rc == 2) std::fprintf(stderr, "usage: drill_load storm|api|probe|idle|ntfy ... (see the source)\n");
  return rc;
}
