#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace mirvak::test {

namespace {

using Clock = std::chrono::steady_clock;

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may change errno, so the connect error is saved first.
    int e = errno;
    ::close(fd);
    throw std::runtime_error("connect: " + std::string(std::strerror(e)));
  }
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Milliseconds left for poll, never below 0: a negative timeout would make poll wait without
// limit.
int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Writes everything it can; a peer that stops reading or goes away ends it
// early (what it already answered can still be read).
void sendAll(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(until)) <= 0) return;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // would end the test process. MSG_DONTWAIT keeps a full socket buffer from blocking past the
    // deadline; the loop goes back to poll instead.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes, the time is up, or done(received) says so.
template <class Done>
std::string readUntil(int fd, Clock::time_point until, Done done) {
  std::string out;
  char buf[65536];
  while (!done(out)) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(until));
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the peer's orderly close; like an error, it ends the read and keeps what has arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (iequal(k, name)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses one answer from raw bytes; the body is framed by Content-Length,
// chunked coding or the end of the stream.
HttpResult parseResponse(const std::string& raw, bool headRequest) {
  HttpResult res;
  size_t end = raw.find("\r\n\r\n");
  // Without a complete header block the result keeps status 0.
  if (end == std::string::npos) return res;
  std::string_view head(raw.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return res;
  // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
  res.status = std::atoi(std::string(status.substr(sp + 1, 3)).c_str());
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    res.headers.add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  std::string_view body(raw.data() + end + 4, raw.size() - end - 4);
  // These answers carry no body whatever their headers say, so the framing headers must not be
  // looked at: a HEAD answer may state the length a GET would have had.
  if (headRequest || res.status == 204 || res.status == 304 || res.status / 100 == 1) return res;
  if (iequal(res.headers.get("Transfer-Encoding"), "chunked")) {
    // Each round takes one chunk: in "5\r\nhello\r\n0\r\n\r\n" e is 1 and len is 5, so "hello" is
    // appended and 1 + 2 + 5 + 2 = 10 bytes are dropped; the size 0 then ends the loop. A chunk
    // that was cut off adds the part that arrived.
    while (!body.empty()) {
      size_t e = body.find("\r\n");
      if (e == std::string_view::npos) break;
      size_t len = std::strtoul(std::string(body.substr(0, e)).c_str(), nullptr, 16);
      if (len == 0) break;
      res.body.append(body.substr(e + 2, len));
      if (e + 2 + len + 2 > body.size()) break;
      body.remove_prefix(e + 2 + len + 2);
    }
    return res;
  }
  if (auto cl = res.headers.find("Content-Length")) {
    size_t len = std::strtoul(std::string(*cl).c_str(), nullptr, 10);
    // substr stops at the end of the data, so a body shorter than announced comes back short,
    // without an error.
    res.body.assign(body.substr(0, len));
    return res;
  }
  res.body.assign(body);
  return res;
}

}  // namespace

HttpResult httpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::milliseconds timeout) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!hasHeader(headers, "Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!hasHeader(headers, "Connection")) req += "Connection: close\r\n";
  // POST, PUT and PATCH announce a length of 0 even without a body. A test that sets either
  // framing header itself gets no second one.
  if (!hasHeader(headers, "Content-Length") && !hasHeader(headers, "Transfer-Encoding") &&
      (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  req += body;

  auto until = Clock::now() + timeout;
  int fd = connectLoopback(port);
  sendAll(fd, req, until);
  std::string raw = readUntil(fd, until, [](const std::string&) { return false; });
  ::close(fd);
  return parseResponse(raw, method == "HEAD");
}

std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  int fd = connectLoopback(port);
  sendAll(fd, bytes, until);
  std::string raw = readUntil(fd, until, [](const std::string&) { return false; });
  ::close(fd);
  return raw;
}

}  // namespace mirvak::test
