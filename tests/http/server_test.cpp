// The server on a real loopback socket: framing, keep-alive, time-outs,
// limits, cancellation and graceful shutdown.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace mirvak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestServer;

// Whole milliseconds, rounded down, from the steady clock, so a wall-clock change can't upset a
// time check. Lower bounds in the tests sit a little under the configured time-out (350 for 400
// ms) to leave room for rounding and for a server clock that started slightly earlier.
long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A response read off a connection that stays open.
struct Reply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Field names match without regard to case, and the first of several equal fields wins. A test
  // that cares about duplicates has to walk headers itself. The name is copied because a
  // string_view need not end in a null byte, which strcasecmp requires.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// One client connection driven byte by byte; an IPv4 one may come from
// another loopback address (from, such as "127.0.0.2").
class Conn {
 public:
  explicit Conn(uint16_t port, bool v6 = false, const char* from = nullptr) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      sa.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    connected_ = rc == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { close(); }
  bool connected() const { return connected_; }

  // The kernel may take only part of the data, so the sent prefix is dropped and the rest tried
  // again. An error ends the loop quietly, since the server may rightly have closed already, and
  // the test judges by what it reads. Without MSG_NOSIGNAL such a write would raise SIGPIPE and
  // kill the test process.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless. A test may close early and the destructor closes again; by
    // then the same descriptor number could belong to another socket.
    fd_ = -1;
  }

  // One answer framed by its Content-Length (none for HEAD/204/304).
  std::optional<Reply> read(bool head = false, std::chrono::milliseconds timeout = 5s) {
    // One deadline covers head and body together, so a slow answer gets no fresh allowance with
    // each piece. Time-out, close and socket error all end in nullopt.
    auto until = Clock::now() + timeout;
    size_t end;
    // The buffer is searched before the socket is touched, because an earlier read may already
    // have brought in this answer along with its own.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return std::nullopt;
    }
    Reply r;
    std::string head_(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    size_t pos = head_.find("\r\n");
    r.statusLine = head_.substr(0, pos);
    // In "HTTP/1.1 200 OK" the version takes eight characters and a space the ninth, so the code
    // starts at index 9. The line must be at least that long, or substr throws.
    r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
    // pos stays on the CRLF that ends the previous line. For "HTTP/1.1 200 OK\r\nDate: x", pos is
    // 15, the field starts at 17, and next is npos because the blank line was cut off above. That
    // makes substr take the rest and ends the loop after this field.
    while (pos != std::string::npos) {
      size_t next = head_.find("\r\n", pos + 2);
      std::string line = head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Only spaces before the value are skipped. A field with nothing after the colon gives
        // npos here and is stored as an empty value, since substr would throw on it.
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next;
    }
    // An interim answer has no body and the final one is still to come, so the caller calls read()
    // once more for it.
    if (r.status / 100 == 1) return r;
    size_t len = 0;
    // The caller must say that it sent HEAD: such an answer may name a length without sending a
    // body. Waiting for those bytes would time out, or swallow the start of the next answer.
    if (!head && r.status != 204 && r.status != 304) {
      if (auto cl = r.header("Content-Length")) len = std::stoul(*cl);
    }
    while (buf_.size() < len) {
      if (!fill(until)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    // Only this answer's bytes go. What follows belongs to the next answer and stays for the next
    // call, which is how pipelined answers are read one by one.
    buf_.erase(0, len);
    return r;
  }

  // True when the server closes the connection within the time; whatever
  // it sent before is kept in got().
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      // The time left is worked out anew on each round, so a server that keeps sending cannot
      // stretch the wait. Less than a full millisecond left counts as expired.
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  const std::string& got() const { return buf_; }

 private:
  // Waits for one arrival and appends up to 64 KiB of it, so callers loop until they have enough.
  // False stands for time-out, close and error alike.
  bool fill(Clock::time_point until) {
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Short time-outs keep the suite fast. A test about one limit raises the others, so that only the
// limit it studies can explain a closed connection.
ServerOptions quick() {
  ServerOptions o;
  o.readTimeout = 300ms;
  o.writeTimeout = 300ms;
  o.idleTimeout = 300ms;
  o.handlerThreads = 4;
  return o;
}

// Answers with what it saw; counts calls.
struct Echo {
  std::atomic<int> calls{0};
  // The returned handler points back at this object, so the Echo must outlive the server. Tests
  // declare it before the TestServer, which is then destroyed first.
  Handler handler() {
    return [this](Request& r, Response& w) {
      // Atomic because handlers run on several threads while the test thread reads the count.
      ++calls;
      w.headers.add("X-Method", r.method);
      w.headers.add("X-Path", r.path);
      w.headers.add("X-Query", r.rawQuery);
      w.headers.add("X-Remote", r.remoteAddr);
      w.headers.add("X-Too-Large", r.bodyTooLarge ? "1" : "0");
      // A flagged body is answered with 400 and a fixed text instead of being echoed, so a test
      // can tell the two outcomes apart from the client side.
      w.write(r.bodyTooLarge ? 400 : 200, r.bodyTooLarge ? "too large" : r.body);
    };
  }
};

// A latch a handler can wait on, giving up when its request is canceled.
struct Gate {
  std::mutex mu;
  // The _any variant is needed because its wait_for accepts a stop token and wakes when a stop is
  // requested.
  std::condition_variable_any cv;
  bool open = false;
  bool entered = false;
  bool sawCancel = false;

  // Returns on release(), on a stop request or after max, whichever comes first. sawCancel then
  // records whether a stop had been requested by that moment, not what ended the wait. The first
  // notify wakes waitEntered() and the last one waitCancel().
  void waitIn(std::stop_token st, std::chrono::milliseconds max) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, st, max, [&] { return open; });
    sawCancel = st.stop_requested();
    cv.notify_all();
  }
  // The flag, not the notification, is what counts: if the handler came in before this call, it
  // returns at once.
  bool waitEntered(std::chrono::milliseconds max = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, max, [&] { return entered; });
  }
  bool waitCancel(std::chrono::milliseconds max) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, max, [&] { return sawCancel; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A server whose one request is held in its handler until the request is
// canceled (or five seconds pass), and the connection that sent it.
struct HeldRequest {
  Gate gate;
  TestServer srv;
  Conn c;

  HeldRequest()
      : srv(
            [this](Request& r, Response& w) {
              gate.waitIn(r.cancel, 5s);
              w.write(200, "");
            },
            options()),
        c(srv.port()) {
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  static ServerOptions options() {
    ServerOptions o = quick();
    o.writeTimeout = 10s;
    return o;
  }
};

TEST(Server, KeepAliveReusesTheConnectionAndAddsOnlyLengthAndDate) {
  Echo echo;
  TestServer srv(echo.handler(), quick());
  Conn c(srv.port());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read();
  ASSERT_TRUE(a);
  c.send("POST /two?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  auto b = c.read();
  ASSERT_TRUE(b);

  EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(b->body, "hello");
  EXPECT_EQ(b->header("X-Query"), "x=1");
  // Same peer address and port: the second request came over the same socket.
  EXPECT_EQ(a->header("X-Remote"), b->header("X-Remote"));
  // rfind with position 0 can match only at the very start, so this reads as "starts with". The
  // same idiom serves throughout these tests.
  EXPECT_EQ(a->header("X-Remote")->rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(echo.calls.load(), 2);

  // Names are compared as a full list in order, so any further field the server added on its own,
  // or any reordering, fails here.
  std::vector<std::string> names;
  for (const auto& [k, v] : b->headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Method", "X-Path", "X-Query", "X-Remote", "X-Too-Large",
                                             "Content-Length", "Date"}));
  EXPECT_EQ(b->header("Content-Length"), "5");
  EXPECT_EQ(b->header("Date")->size(), 29u);  // "Mon, 02 Jan 2006 15:04:05 GMT"
}

TEST(Server, NothingOfOneRequestReachesTheNextOnTheSameConnection) {
  // The first request changes everything a handler can reach; the second,
  // on the same connection, must see a request and an answer as new.
  struct Seen {
    std::string remoteAddr, pattern, body;
    bool tls = false, bodyTooLarge = false, caller = false;
    size_t params = 0, headers = 0;
    int status = -1;
    size_t responseHeaders = 0;
    std::string responseBody;
  };
  std::mutex mu;
  std::optional<Seen> second;
  std::string firstPeer;
  TestServer srv(
      [&](Request& r, Response& w) {
        std::lock_guard lk(mu);
        if (r.path == "/first") {
          firstPeer = r.remoteAddr;
          r.remoteAddr = "203.0.113.9:4242";  // as a forwarded-address resolver might
          r.tls = true;
          r.bodyTooLarge = true;
          r.pattern = "/first/{x}";
          r.params.emplace_back("x", "1");
          r.headers.add("X-Injected", "1");
          r.body = "left over";
          w.headers.add("X-Leak", "1");
          w.write(200, "first");
          return;
        }
        second = Seen{r.remoteAddr,    r.pattern,
                      r.body,          r.tls,
                      r.bodyTooLarge,  r.caller != nullptr,
                      r.params.size(), r.headers.all().size(),
                      w.status,        w.headers.all().size(),
                      w.body};
        w.write(200, "second");
      },
      quick());
  Conn c(srv.port());
  c.send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto a = c.read();
  ASSERT_TRUE(a);
  c.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  auto b = c.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "second");
  EXPECT_FALSE(b->header("X-Leak"));

  std::lock_guard lk(mu);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->remoteAddr, firstPeer);
  EXPECT_FALSE(second->tls);
  EXPECT_FALSE(second->bodyTooLarge);
  EXPECT_FALSE(second->caller);
  EXPECT_EQ(second->pattern, "");
  EXPECT_EQ(second->params, 0u);
  EXPECT_EQ(second->headers, 1u);  // its own Host
  EXPECT_EQ(second->body, "");
  EXPECT_EQ(second->status, 0);
  EXPECT_EQ(second->responseHeaders, 0u);
  EXPECT_EQ(second->responseBody, "");
}

TEST(Server, FramingOfAnswers) {
  // The handler's own Date stays; its stray length and transfer coding do
  // not override the real body length.
  TestServer srv(
      [](Request& r, Response& w) {
        if (r.path == "/date") {
          w.headers.add("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
          w.write(200, "x");
        } else if (r.path == "/lying") {
          w.headers.add("Content-Length", "999");
          w.headers.add("Transfer-Encoding", "chunked");
          w.write(200, "abc");
        } else if (r.path == "/split") {
          w.headers.add("X-Evil", "a\r\nSet-Cookie: b=c");
          w.write(200, "");
        } else if (r.path == "/nocontent") {
          w.write(204, "ignored");
        } else if (r.path == "/notmodified") {
          w.write(304, "ignored");
        } else if (r.path == "/head-length") {
          // Status and body are left untouched. On HEAD a handler may name the length that a GET
          // would have, and the test expects 1234 although the body is empty.
          w.headers.add("Content-Length", "1234");
        } else {
          w.write(200, "hello");
        }
      },
      quick());
  Conn c(srv.port());
  c.send("GET /date HTTP/1.1\r\nHost: x\r\n\r\n");
  auto date = c.read();
  ASSERT_TRUE(date);
  EXPECT_EQ(date->header("Date"), "Tue, 01 Jan 2030 00:00:00 GMT");
  int dates = 0;
  // Each match adds one. header() would return only the first Date and hide a second one added by
  // the server.
  for (const auto& [k, v] : date->headers) dates += k == "Date";
  EXPECT_EQ(dates, 1);

  c.send("GET /lying HTTP/1.1\r\nHost: x\r\n\r\n");
  auto lying = c.read();
  ASSERT_TRUE(lying);
  EXPECT_EQ(lying->header("Content-Length"), "3");
  EXPECT_FALSE(lying->header("Transfer-Encoding"));
  EXPECT_EQ(lying->body, "abc");

  c.send("GET /split HTTP/1.1\r\nHost: x\r\n\r\n");
  auto split = c.read();
  ASSERT_TRUE(split);
  // Written out as it is, the value would end its line after "a" and "Set-Cookie: b=c" would be
  // parsed as a field of its own. The test does not pin down what becomes of X-Evil itself.
  EXPECT_FALSE(split->header("Set-Cookie"));

  // No body on HEAD (the length stays), 204 and 304; the next answer on the
  // same connection proves no stray bytes were sent.
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  // Five is the length of "hello", which the handler wrote but which must not be sent. If it were,
  // those bytes would stay in the buffer and spoil the status line of the next answer.
  EXPECT_EQ(head->header("Content-Length"), "5");
  c.send("HEAD /head-length HTTP/1.1\r\nHost: x\r\n\r\n");
  auto headLen = c.read(true);
  ASSERT_TRUE(headLen);
  EXPECT_EQ(headLen->header("Content-Length"), "1234");
  c.send("GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
  auto nc = c.read();
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  EXPECT_FALSE(nc->header("Content-Length"));
  c.send("GET /notmodified HTTP/1.1\r\nHost: x\r\n\r\n");
  auto nm = c.read();
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->status, 304);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(last->body, "hello");
}

TEST(Server, ConnectionCloseRules) {
  struct Case {
    const char* name;
    std::string request;
    bool closes;
    const char* connectionHeader;  // expected in the answer, "" for none
  };
  // Each version announces only a departure from its default. HTTP/1.1 stays open without saying
  // so and names a close; HTTP/1.0 closes without saying so and has to confirm a keep-alive.
  const std::vector<Case> cases = {
      {"http/1.1 default keeps", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"client asks to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"handler asks to close", "GET /bye HTTP/1.1\r\nHost: x\r\n\r\n", true, "close"},
      {"http/1.0 default closes", "GET / HTTP/1.0\r\n\r\n", true, ""},
      {"http/1.0 keep-alive keeps", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  TestServer srv(
      [](Request& r, Response& w) {
        if (r.path == "/bye") w.headers.add("Connection", "close");
        w.write(200, "ok");
      },
      quick());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(srv.port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection").value_or(""), tc.connectionHeader);
    // Closed well before the 300 ms idle time-out, or still open at 150 ms.
    EXPECT_EQ(c.waitClosed(150ms), tc.closes);
  }
}

TEST(Server, RequestAsHandlersSeeIt) {
  std::mutex mu;
  Request seen;
  TestServer srv(
      [&](Request& r, Response& w) {
        std::lock_guard lk(mu);
        seen.method = r.method;
        seen.target = r.target;
        seen.path = r.path;
        seen.rawQuery = r.rawQuery;
        seen.headers = r.headers;
        seen.tls = r.tls;
        w.write(r.method == "BREW" ? 418 : 200, "");
      },
      quick());
  struct Case {
    std::string requestLine;
    std::string method, target, path, rawQuery;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /a%20b/c%2Fd?q=%20x&y HTTP/1.1", "GET", "/a%20b/c%2Fd?q=%20x&y", "/a b/c/d", "q=%20x&y", 200},
      {"GET http://example.com/abs/path?z=1 HTTP/1.1", "GET", "http://example.com/abs/path?z=1", "/abs/path", "z=1",
       200},
      {"GET http://example.com HTTP/1.1", "GET", "http://example.com", "/", "", 200},
      {"GET /a+b//c HTTP/1.1", "GET", "/a+b//c", "/a+b//c", "", 200},
      // Methods the server does not know still reach the handler.
      {"BREW /pot HTTP/1.1", "BREW", "/pot", "/pot", "", 418},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.requestLine);
    Conn c(srv.port());
    c.send(tc.requestLine + "\r\nHost: h\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.target, tc.target);
    EXPECT_EQ(seen.path, tc.path);
    EXPECT_EQ(seen.rawQuery, tc.rawQuery);
    EXPECT_FALSE(seen.tls);
    std::vector<std::pair<std::string, std::string>> want = {{"Host", "h"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}};
    EXPECT_EQ(seen.headers.all(), want);
  }
}

TEST(Server, MalformedRequestsGet400WithoutHandler) {
  Echo echo;
  TestServer srv(echo.handler(), quick());
  // Each entry breaks one thing in its own way, such as a field without a colon, a length that is
  // no number, an escape that is not hexadecimal, or a target that is neither a path nor an
  // absolute URL.
  const std::vector<std::string> cases = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/3.0\r\n\r\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    std::string got = test::rawExchange(srv.port(), raw, 3s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  }
  // The refusals come from the server itself; none of these requests may reach a handler.
  EXPECT_EQ(echo.calls.load(), 0);
}

TEST(Server, BodyOfUnclearLengthIsRefusedAndNeverRunsAsARequest) {
  // Each body is a whole request of its own: if the server framed the first
  // request without it, it would answer it as a second one.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n"},
      {"chunked then gzip in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"empty coding", "Transfer-Encoding: \r\n"},
      {"gzip beside a length",
       "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
  };
  Echo echo;
  TestServer srv(echo.handler(), quick());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got =
        test::rawExchange(srv.port(), "POST /first HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n" + smuggled, 3s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
  }
  EXPECT_EQ(echo.calls.load(), 0);

  // A chunked body stays welcome, whatever codings come before "chunked".
  Conn c(srv.port());
  c.send(
      "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");
}

TEST(Server, HostHeaderRules) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A missing Host is refused for HTTP/1.1 only, a repeated one for both versions. An empty value
  // still counts as present.
  const std::vector<Case> cases = {
      {"http/1.1 without host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"http/1.1 with two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"http/1.0 with two hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"http/1.1 with an empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", 200},
  };
  Echo echo;
  TestServer srv(echo.handler(), quick());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(srv.port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 400) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c.waitClosed(2s));
    }
  }
  // Just the two cases that expect 200 reached the handler.
  EXPECT_EQ(echo.calls.load(), 2);
}

TEST(Server, HeaderSectionOverTheLimitGets431) {
  Echo echo;
  TestServer srv(echo.handler(), quick());
  // The value alone is 1,048,576 bytes, and the other fields push the section beyond that. The
  // accepted request further down is 1,024 bytes shorter, which leaves room for the request line
  // and the remaining fields.
  std::string big(1 << 20, 'a');
  std::string got = test::rawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 5s);
  EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got.substr(0, 100);
  EXPECT_EQ(echo.calls.load(), 0);

  // Just under the limit is fine.
  auto ok = test::httpRequest(srv.port(), "GET", "/", "", {{"X-Big", std::string((1 << 20) - 1024, 'a')}});
  EXPECT_EQ(ok.status, 200);
}

TEST(Server, BodiesOverTheLimitArriveFlagged) {
  ServerOptions o = quick();
  o.maxBodyBytes = 1000;
  o.readTimeout = 2s;
  o.writeTimeout = 2s;
  o.idleTimeout = 5s;
  Echo echo;
  TestServer srv(echo.handler(), o);

  auto chunked = [](const std::string& body) {
    // Two chunks, so a cut may fall inside the second one.
    size_t half = body.size() / 2;
    auto hex = [](size_t n) {
      char b[20];
      std::snprintf(b, sizeof b, "%zx", n);
      return std::string(b);
    };
    return hex(half) + "\r\n" + body.substr(0, half) + "\r\n" + hex(body.size() - half) + "\r\n" + body.substr(half) +
           "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string headers;
    std::string wire;
    int status;
    std::string body;
  };
  std::string exact(1000, 'e'), over(1001, 'o');
  const std::vector<Case> cases = {
      {"length at the limit", "Content-Length: 1000\r\n", exact, 200, exact},
      {"length over the limit", "Content-Length: 1001\r\n", over, 400, "too large"},
      {"chunked at the limit", "Transfer-Encoding: chunked\r\n", chunked(exact), 200, exact},
      {"chunked over the limit", "Transfer-Encoding: chunked\r\n", chunked(over), 400, "too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(srv.port());
    c.send("POST /up HTTP/1.1\r\nHost: x\r\n" + tc.headers + "\r\n" + tc.wire);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    // A flagged request's connection is not reused.
    EXPECT_EQ(c.waitClosed(300ms), tc.status == 400);
  }
}

TEST(Server, EightMegabyteLimitWithRealNumbers) {
  // Written on a handler thread and read by the test. The second request overwrites the first
  // one's value, so the final check is about the accepted body.
  std::atomic<size_t> seenSize{0};
  TestServer srv([&](Request& r, Response& w) {
    seenSize = r.body.size();
    w.write(r.bodyTooLarge ? 400 : 200, r.bodyTooLarge ? "{\"error\":\"invalid request body\"}\n" : "ok");
  });
  // No options are given, so this tests the default limit. 8,388,610 bytes arrive flagged, while
  // 8,388,609 in the request below do not.
  auto over = test::httpRequest(srv.port(), "POST", "/x", std::string((8 << 20) + 2, 'a'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"invalid request body\"}\n");
  // 8 MiB + 1 is still read whole: the handler's own limit decides.
  auto edge = test::httpRequest(srv.port(), "POST", "/x", std::string((8 << 20) + 1, 'a'));
  EXPECT_EQ(edge.status, 200);
  EXPECT_EQ(seenSize.load(), static_cast<size_t>((8 << 20) + 1));
}

TEST(Server, ExpectContinue) {
  ServerOptions o = quick();
  o.maxBodyBytes = 100;
  o.readTimeout = 2s;
  Echo echo;
  TestServer srv(echo.handler(), o);

  Conn c(srv.port());
  // The body is held back until the interim answer has arrived, as a client that sends this Expect
  // field would do.
  c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  c.send("hello");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Too large by its length: the final answer comes at once, no 100.
  Conn big(srv.port());
  // 101 is the smallest length over the limit of 100. The body is never sent, so the answer must
  // rest on the announced length alone; the handler still runs and sees the flag.
  big.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n");
  auto refused = big.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->header("X-Too-Large"), "1");
}

TEST(Server, IdleKeepAliveClosedAfterIdleTimeout) {
  ServerOptions o = quick();
  // Kept far from the read time-out of 5 s, so a close after about 400 ms can only be the idle
  // limit at work.
  o.idleTimeout = 400ms;
  o.readTimeout = 5s;
  Echo echo;
  TestServer srv(echo.handler(), o);
  Conn c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read());
  auto t = Clock::now();
  EXPECT_FALSE(c.waitClosed(250ms));
  EXPECT_TRUE(c.waitClosed(3s));
  EXPECT_GE(msSince(t), 350);
}

TEST(Server, ReadTimeoutCutsSlowRequests) {
  // Each case sends what it sends, then stays silent (or trickles): the
  // server closes without an answer once the read time-out is over.
  struct Case {
    const char* name;
    bool keptAlive;     // a first request is answered before the slow one
    std::string start;  // sent first
    bool trickle;       // then one more byte every 50 ms
  };
  const std::vector<Case> cases = {
      {"silent new connection", false, "", false},
      {"header trickles in", false, "GET / HTTP/1.1\r\nHost: x\r\n", true},
      {"body never completes", false, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde", false},
      {"kept-alive request stalls after its first byte", true, "G", false},
  };
  ServerOptions o = quick();
  o.readTimeout = 400ms;
  o.idleTimeout = 5s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Echo echo;
    TestServer srv(echo.handler(), o);
    Conn c(srv.port());
    if (tc.keptAlive) {
      c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.read());
      std::this_thread::sleep_for(600ms);  // idle longer than the read time-out: fine
    }
    auto t = Clock::now();
    c.send(tc.start);
    bool closed = false;
    if (tc.trickle) {
      while (!closed && msSince(t) < 3000) {
        c.send("X");
        closed = c.waitClosed(50ms);
      }
    } else {
      closed = c.waitClosed(3s);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(msSince(t), 350);
    EXPECT_LT(msSince(t), 2500);
    EXPECT_EQ(c.got(), "");
    EXPECT_EQ(echo.calls.load(), tc.keptAlive ? 1 : 0);
  }
}

TEST(Server, SlowHandlerCannotDeliverAfterWriteTimeout) {
  Gate gate;
  TestServer srv(
      [&](Request& r, Response& w) {
        gate.waitIn(r.cancel, 3s);
        w.write(200, "late");
      },
      quick());
  Conn c(srv.port());
  auto t = Clock::now();
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.waitClosed(3s));
  EXPECT_GE(msSince(t), 250);
  EXPECT_EQ(c.got(), "");
  // The handler was told its answer is no longer wanted.
  EXPECT_TRUE(gate.waitCancel(2s));
}

TEST(Server, PeerCloseCancelsTheRequest) {
  HeldRequest held;
  ASSERT_TRUE(held.gate.waitEntered());
  auto t = Clock::now();
  held.c.close();
  EXPECT_TRUE(held.gate.waitCancel(2s));
  EXPECT_LT(msSince(t), 1500);
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  TestServer srv(
      [](Request& r, Response& w) {
        // The first is the slowest: order must still hold.
        if (r.path == "/a") std::this_thread::sleep_for(100ms);
        w.write(200, r.path + ":" + r.body);
      },
      quick());
  Conn c(srv.port());
  c.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyzHEAD /c "
      "HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read();
  auto b = c.read();
  auto h = c.read(true);
  auto d = c.read();
  ASSERT_TRUE(a && b && h && d);
  EXPECT_EQ(a->body, "/a:");
  EXPECT_EQ(b->body, "/b:xyz");
  EXPECT_EQ(h->header("Content-Length"), "3");
  EXPECT_EQ(d->body, "/d:");
}

// Answers with the path, counting calls; /db runs on the database lane,
// every other path on the quick lane.
Handler recordingThreads(std::mutex& mu, std::map<std::string, std::vector<std::thread::id>>& ran) {
  return [&](Request& r, Response& w) {
    {
      std::lock_guard lk(mu);
      ran[r.path].push_back(std::this_thread::get_id());
    }
    w.write(200, r.path);
  };
}
Lane quickUnlessDB(const Request& r) { return r.path == "/db" ? Lane::database : Lane::quick; }

// The quick lane is answered on the I/O thread that owns the connection,
// with no hop to another thread; connections are dealt out to the I/O
// threads in turn; the other lanes run on threads of their own.
TEST(Server, QuickLaneRunsOnTheConnectionsIOThread) {
  std::mutex mu;
  std::map<std::string, std::vector<std::thread::id>> ran;
  ServerOptions o = quick();
  o.ioThreads = 3;
  o.laneOf = quickUnlessDB;
  Server server(o, recordingThreads(mu, ran));
  server.listen();
  std::thread serving([&] { server.serve(); });
  const std::thread::id servingID = serving.get_id();
  // One after another, so they are accepted in this order.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Conn>(server.port()));
    conns.back()->send("GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(conns.back()->read()) << i;
  }
  for (auto& c : conns) {
    c->send("GET /q0 HTTP/1.1\r\nHost: x\r\n\r\nGET /db HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c->read() && c->read());
  }
  EXPECT_TRUE(server.shutdown(2s));
  serving.join();

  auto first = [&](const std::string& path) { return ran.at(path).at(0); };
  // The first I/O thread is the one that called serve().
  EXPECT_EQ(first("/q0"), servingID);
  EXPECT_NE(first("/q1"), servingID);
  EXPECT_NE(first("/q2"), servingID);
  EXPECT_NE(first("/q1"), first("/q2"));
  EXPECT_EQ(first("/q3"), servingID);  // the fourth connection goes to the first thread again
  // The second request of each connection on the same thread as its first.
  ASSERT_EQ(ran.at("/q0").size(), 5u);
  EXPECT_EQ(ran.at("/q0")[1], first("/q0"));
  EXPECT_EQ(ran.at("/q0")[2], first("/q1"));
  EXPECT_EQ(ran.at("/q0")[3], first("/q2"));
  EXPECT_EQ(ran.at("/q0")[4], first("/q3"));
  for (auto id : ran.at("/db")) {
    EXPECT_NE(id, first("/q0"));
    EXPECT_NE(id, first("/q1"));
    EXPECT_NE(id, first("/q2"));
  }
}

// A long pipeline answered on the I/O thread, with a database-lane request
// in it now and then: every answer, in order, and the connection goes on.
TEST(Server, PipelinedQuickRequestsAnsweredInOrder) {
  std::mutex mu;
  std::map<std::string, std::vector<std::thread::id>> ran;
  ServerOptions o = quick();
  o.laneOf = quickUnlessDB;
  TestServer srv(recordingThreads(mu, ran), o);
  Conn c(srv.port());
  constexpr int kRequests = 2000;
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i)
    pipeline += "GET " + std::string(i % 100 == 50 ? "/db" : "/q" + std::to_string(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send(pipeline);
  for (int i = 0; i < kRequests; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << "answer " << i;
    ASSERT_EQ(r->body, i % 100 == 50 ? "/db" : "/q" + std::to_string(i));
  }
  c.send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/last");
}

TEST(Server, HandlerFaultClosesTheConnectionAndServingGoesOn) {
  TestServer srv(
      [](Request& r, Response& w) {
        if (r.path == "/boom") throw std::runtime_error("boom");
        w.write(200, "fine");
      },
      quick());
  EXPECT_EQ(test::rawExchange(srv.port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n", 3s), "");
  EXPECT_EQ(test::httpRequest(srv.port(), "GET", "/").body, "fine");
}

TEST(Server, FaultTextIsLoggedBoundedOnOneLine) {
  // What a fault says may carry request values of any length and shape.
  std::string big = "from the request\nforged line " + std::string(100000, 'x');
  TestServer srv([&](Request&, Response&) { throw std::runtime_error(big); }, quick());
  test::LogCapture log;
  EXPECT_EQ(test::rawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s), "");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 1024u);
  // The first newline is also the last character, so the entry is a single line. The one inside
  // the message has to appear as a backslash and an n, which the check for the quoted text
  // confirms.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
  EXPECT_NE(lines[0].find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(lines[0].find("\"from the request\\nforged line xxx"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(cut)"), std::string::npos);
}

TEST(Server, ShutdownWaitsForRequestsInFlight) {
  ServerOptions o = quick();
  o.writeTimeout = 10s;
  o.readTimeout = 10s;
  o.idleTimeout = 10s;
  Gate gate;
  Echo echo;
  Handler echoH = echo.handler();
  TestServer srv(
      [&](Request& r, Response& w) {
        if (r.path == "/slow") gate.waitIn(r.cancel, 5s);
        echoH(r, w);
      },
      o);

  Conn idle(srv.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  Conn running(srv.port());
  running.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.waitEntered());
  Conn partial(srv.port());
  partial.send("POST /partial HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(100ms);  // let the server see those bytes

  auto t = Clock::now();
  auto done = std::async(std::launch::async, [&] { return srv.server().shutdown(5s); });
  // The idle connection goes at once; the other two are waited for.
  EXPECT_TRUE(idle.waitClosed(1s));
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  // No new connections are taken.
  Conn fresh(srv.port());
  EXPECT_FALSE(fresh.connected());

  partial.send("cd");
  auto p = partial.read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "abcd");
  EXPECT_EQ(p->header("Connection"), "close");
  gate.release();
  auto r = running.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(running.waitClosed(1s));
  EXPECT_TRUE(done.get());
  EXPECT_LT(msSince(t), 4000);
}

TEST(Server, ShutdownDeadlinePassingReturnsFalse) {
  HeldRequest held;
  ASSERT_TRUE(held.gate.waitEntered());
  auto t = Clock::now();
  EXPECT_FALSE(held.srv.server().shutdown(300ms));
  EXPECT_GE(msSince(t), 250);
  EXPECT_LT(msSince(t), 2000);
  EXPECT_TRUE(held.gate.waitCancel(2s));
  EXPECT_TRUE(held.c.waitClosed(2s));
  EXPECT_EQ(held.c.got(), "");
}

// How this machine's resolver answers for a name that does not exist: "no
// such host", or its own words when it cannot ask at all (no DNS server
// reachable answers EAI_AGAIN, which must not read as "no such host").
std::string lookupFailure(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host, "80", &hints, &res);
  if (res) ::freeaddrinfo(res);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return "no such host";
  std::string m = gai_strerror(rc);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

TEST(Server, ListenErrorsReadLikeTheUsualNetworkMessages) {
  Echo echo;
  TestServer taken(echo.handler(), quick());
  std::string takenAddr = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string addr;
    std::string message;
  };
  const std::vector<Case> cases = {
      {takenAddr, "listen tcp " + takenAddr + ": bind: address already in use"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"a:b:1", "listen tcp: address a:b:1: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"no-such-host.invalid:80", "listen tcp: lookup no-such-host.invalid: " + lookupFailure("no-such-host.invalid")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    ServerOptions o;
    o.addr = tc.addr;
    Server s(o, echo.handler());
    try {
      s.listen();
      ADD_FAILURE() << "listened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
  }
}

TEST(Server, EmptyHostListensOnBothFamilies) {
  Echo echo;
  ServerOptions o = quick();
  // Port 0 lets the system pick a free port, which port() then reports.
  o.addr = ":0";
  TestServer srv(echo.handler(), o);
  Conn v4(srv.port());
  ASSERT_TRUE(v4.connected());
  v4.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = v4.read();
  ASSERT_TRUE(a);
  // A v4 peer on the v6 socket is still shown as v4.
  EXPECT_EQ(a->header("X-Remote")->rfind("127.0.0.1:", 0), 0u);

  Conn v6(srv.port(), true);
  // Placed after the IPv4 checks so that they still run on a machine without IPv6; the skip leaves
  // the test at this point.
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto b = v6.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header("X-Remote")->rfind("[::1]:", 0), 0u);
}

// Whether the server still answers on the connection.
bool answers(Conn& c) {
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  return r && r->status == 200;
}

TEST(Server, ConnectionsOverTheCapsAreClosedAtOnceTheOthersCarryOn) {
  ServerOptions o;
  o.maxConnections = 6;
  o.maxConnectionsPerClient = 4;
  Echo echo;
  TestServer srv(echo.handler(), o);
  test::LogCapture log;

  // One client address gets four; its fifth is closed without a byte.
  std::vector<std::unique_ptr<Conn>> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(std::make_unique<Conn>(srv.port(), false, "127.0.0.2"));
    ASSERT_TRUE(answers(*first.back())) << i;
  }
  Conn fifth(srv.port(), false, "127.0.0.2");
  EXPECT_TRUE(fifth.waitClosed(1s));
  EXPECT_EQ(fifth.got(), "");

  // Another address fills the server; beyond that nobody gets in.
  Conn other1(srv.port(), false, "127.0.0.3"), other2(srv.port(), false, "127.0.0.3");
  EXPECT_TRUE(answers(other1));
  EXPECT_TRUE(answers(other2));
  Conn full(srv.port(), false, "127.0.0.4");
  EXPECT_TRUE(full.waitClosed(1s));

  // Those already in carry on; one leaving makes room.
  for (auto& c : first) EXPECT_TRUE(answers(*c));
  first.pop_back();
  bool admitted = false;
  for (auto until = Clock::now() + 2s; !admitted && Clock::now() < until;) {
    Conn again(srv.port(), false, "127.0.0.4");
    admitted = answers(again);
  }
  EXPECT_TRUE(admitted);

  // One line per kind of refusal, naming the cap.
  std::vector<std::string> said;
  for (const auto& m : log.messages())
    if (m.find("the most allowed") != std::string::npos) said.push_back(m);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "http: 4 connections from 127.0.0.2, the most allowed from one client; new connections "
                      "closed at once: 1",
                      "http: 6 open connections, the most allowed; new connections closed at once: 1"}));
}

// Descriptors used up by something else: the connection waiting in the
// backlog is accepted on a spare descriptor and closed, not retried in a
// loop. (One test per process: the lowered limit is this test's alone.)
TEST(Server, OutOfDescriptorsTheWaitingConnectionIsClosedAtOnce) {
  Echo echo;
  TestServer srv(echo.handler());
  test::LogCapture log;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> hog;
  auto release = [&] {
    for (int fd : hog) ::close(fd);
    hog.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(srv.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  pollfd p{client, POLLIN, 0};
  // Generous: the accept may wait for a loaded machine; a closed connection answers at once.
  const bool closed = connected && ::poll(&p, 1, 5000) == 1;
  char b;
  const ssize_t got = closed ? ::recv(client, &b, 1, 0) : 1;
  std::this_thread::sleep_for(300ms);
  release();
  ::close(client);

  ASSERT_TRUE(connected);
  EXPECT_TRUE(closed) << "the connection stayed in the backlog";
  EXPECT_LE(got, 0);
  int acceptErrors = 0, shed = 0;
  for (const auto& m : log.messages()) {
    acceptErrors += m.find("Accept error") != std::string::npos;
    shed += m == "http: out of file descriptors; new connections closed at once: 1";
  }
  EXPECT_EQ(acceptErrors, 0);
  EXPECT_EQ(shed, 1);
  // Descriptors back: serving as before.
  EXPECT_EQ(test::httpRequest(srv.port(), "GET", "/").status, 200) << ::testing::PrintToString(log.messages());
}

// The default I/O threads follow the CPU affinity the process was given
// (taskset, a container's cpuset), and the setting only lowers them.
TEST(Server, IOThreadsFollowTheCPUAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(availableCores(), CPU_COUNT(&all));
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two cores";
  // Two of them, in a thread of its own (affinity is per thread).
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++n;
  struct Case {
    int64_t cap;
    int want;
  } cases[] = {{0, 2}, {1, 1}, {2, 2}, {64, 2}};
  std::thread([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(availableCores(), 2);
    for (const auto& c : cases) EXPECT_EQ(ioThreadCount(c.cap), c.want) << "cap " << c.cap;
  }).join();
}

TEST(Server, DestructorShutsDownAServingServer) {
  Echo echo;
  auto s = std::make_unique<Server>(ServerOptions{.addr = "127.0.0.1:0"}, echo.handler());
  s->listen();
  // Read while the server still exists, since the port is needed again after the reset.
  uint16_t port = s->port();
  std::thread t([&] { s->serve(); });
  // Besides checking the answer, this proves that the thread has entered serve(). Its lambda uses
  // s by reference, so a reset before that point would pull the server away from under it.
  EXPECT_EQ(test::httpRequest(port, "GET", "/").status, 200);
  // Left open on purpose: the destructor has to close an idle kept-alive connection itself rather
  // than wait for the client.
  Conn idle(port);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  s.reset();  // shuts down, waits for serve() to return
  t.join();
  EXPECT_TRUE(idle.waitClosed(1s));
  Conn after(port);
  EXPECT_FALSE(after.connected());
}

}  // namespace
}  // namespace mirvak
