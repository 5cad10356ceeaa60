// The pure parts of the server: request-head checks, target decoding, the
// head of an answer, and the listen address.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/listen_address.h"

namespace mirvak {
namespace {

// Covers which request heads are accepted. An HTTP/1.1 request needs exactly one Host, though its
// value may be empty; HTTP/1.0 may leave Host out but may not repeat it. When Transfer-Encoding is
// present, its last non-empty element must be chunked and nothing else, in capitals or not.
TEST(Wire, RequestHeadAcceptable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool http11;
    bool ok;
  };
  using F = std::vector<std::pair<std::string, std::string>>;
  // Several Transfer-Encoding fields count as one list in the order they arrive: gzip followed by
  // " chunked " ends in chunked and passes, while chunked followed by gzip does not. In "chunked ,
  // ," the empty elements are skipped, which leaves chunked last. A field with no coding at all is
  // refused, as is a parameter after chunked.
  const std::vector<Case> cases = {
      {"plain", F{{"Host", "h"}}, true, true},
      {"chunked", F{{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, true, true},
      {"chunked in capitals", F{{"Host", "h"}, {"transfer-encoding", "CHUNKED"}}, true, true},
      {"gzip then chunked", F{{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}, true, true},
      {"gzip then chunked in two fields",
       F{{"Host", "h"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", " chunked "}}, true, true},
      {"empty list elements", F{{"Host", "h"}, {"Transfer-Encoding", "chunked , ,"}}, true, true},
      {"gzip", F{{"Host", "h"}, {"Transfer-Encoding", "gzip"}}, true, false},
      {"identity", F{{"Host", "h"}, {"Transfer-Encoding", "identity"}}, true, false},
      {"xchunked", F{{"Host", "h"}, {"Transfer-Encoding", "xchunked"}}, true, false},
      {"chunked with a parameter", F{{"Host", "h"}, {"Transfer-Encoding", "chunked;x=1"}}, true, false},
      {"chunked then gzip", F{{"Host", "h"}, {"Transfer-Encoding", "chunked, gzip"}}, true, false},
      {"chunked then gzip in two fields",
       F{{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, true, false},
      {"empty coding", F{{"Host", "h"}, {"Transfer-Encoding", ""}}, true, false},
      {"gzip on http/1.0", F{{"Transfer-Encoding", "gzip"}}, false, false},
      {"no host", F{}, true, false},
      {"two hosts", F{{"Host", "a"}, {"host", "a"}}, true, false},
      {"no host on http/1.0", F{}, false, true},
      {"two hosts on http/1.0", F{{"Host", "a"}, {"Host", "b"}}, false, false},
      {"empty host", F{{"Host", ""}}, true, true},
  };
  for (const auto& tc : cases) {
    // The trace puts the row's name on a failure. The check below is an EXPECT, so one bad row
    // does not hide the ones after it.
    SCOPED_TRACE(tc.name);
    Headers h;
    // add must keep repeated names as separate fields, or the rows with two hosts or two codings
    // would test nothing.
    for (const auto& [k, v] : tc.fields) h.add(k, v);
    EXPECT_EQ(requestHeadAcceptable(h, tc.http11), tc.ok);
  }
}

// Covers how a request target splits into path and query. The cut is at the first question mark,
// the path is percent-decoded and the query stays as sent. An absolute URL loses its scheme and
// host, and an empty path then becomes a single slash.
TEST(Wire, DecodeTarget) {
  struct Case {
    std::string method, target;
    // An empty optional means that the target is refused.
    std::optional<std::pair<std::string, std::string>> want;  // path, raw query
  };
  using P = std::pair<std::string, std::string>;
  // In the first row %20 becomes a space and %2F a real slash, so "/a%20b/c%2Fd" ends as "/a
  // b/c/d", while the %20 in the query survives. An escaped zero byte is decoded, but a raw
  // control byte such as 0x01 or 0x7f is refused. "h:443" is a target only for CONNECT, where it
  // gives an empty path.
  const std::vector<Case> cases = {
      {"GET", "/a%20b/c%2Fd?q=%20x&y", P{"/a b/c/d", "q=%20x&y"}},
      {"GET", "/?", P{"/", ""}},
      {"GET", "/a?b?c", P{"/a", "b?c"}},
      {"GET", "/%00", P{std::string("/\0", 2), ""}},  // refused later, where a parameter is read
      {"GET", "http://h/p?x=1", P{"/p", "x=1"}},
      {"GET", "http://h", P{"/", ""}},
      {"GET", "http://h?x=1", P{"/", "x=1"}},
      {"GET", "svn+ssh://h/p", P{"/p", ""}},
      {"OPTIONS", "*", P{"*", ""}},
      {"CONNECT", "h:443", P{"", ""}},
      {"GET", "h:443", std::nullopt},
      {"GET", "relative", std::nullopt},
      {"GET", "://h/p", std::nullopt},
      {"GET", "ht tp://h/p", std::nullopt},
      {"GET", "/a%zz", std::nullopt},
      {"GET", "/a%4", std::nullopt},
      {"GET", "/a%", std::nullopt},
      {"GET", "/a\x01", std::nullopt},
      {"GET", "/a\x7f", std::nullopt},
      {"GET", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto got = decodeTarget(tc.method, tc.target);
    // This has to be an ASSERT: past it, got and want are both set or both empty, so the reads
    // below never touch an empty optional.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path, tc.want->first);
    EXPECT_EQ(got->rawQuery, tc.want->second);
  }
}

// Compares whole heads byte for byte, so the order of the fields is part of what is checked: the
// handler's own fields come first, then Content-Length, then the server's Connection.
TEST(Wire, ResponseHead) {
  // Each answer sets its own Date, so the whole head can be compared.
  const std::string date = "Date: Tue, 01 Jan 2030 00:00:00 GMT\r\n";
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // Rows name only the members that differ from the defaults.
    HeadInput in;
    std::string head;  // without the Date line, which comes first
    bool closeAfter;
    // Stays true for an empty body. It is false for HEAD, 204 and 304, even when the handler did
    // set a body.
    bool sendBody;
  };
  using F = std::vector<std::pair<std::string, std::string>>;
  // The defaults describe an HTTP/1.1 request, not HEAD, on a connection that both sides keep
  // open.
  const HeadInput keep{};
  // clang-format off
  const std::vector<Case> cases = {
      {"status 0 is 200", 0, F{}, "hello", keep, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, true},
      {"server closes", 200, F{}, "", {.closeAfter = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, true},
      {"client closes", 200, F{}, "", {.keepAlive = false},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, true},
      {"handler closes", 200, F{{"Connection", "Keep-Alive, Close"}}, "x", keep,
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, Close\r\nContent-Length: 1\r\n\r\n", true, true},
      {"http/1.0 kept alive", 200, F{}, "", {.http11 = false},
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", false, true},
      {"http/1.0 closing", 200, F{}, "", {.http11 = false, .keepAlive = false},
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true, true},
      {"framing is the server's", 200, F{{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}, "abc", keep,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, true},
      {"HEAD takes the body's length", 200, F{}, "hello", {.headRequest = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, false},
      {"HEAD keeps the handler's length", 200, F{{"Content-Length", "1234"}}, "", {.headRequest = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false, false},
      {"204 has no length", 204, F{{"Content-Length", "7"}}, "ignored", keep, "HTTP/1.1 204 No Content\r\n\r\n",
       false, false},
      {"304 keeps the handler's length", 304, F{{"Content-Length", "7"}}, "ignored", keep,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", false, false},
      {"304 without one", 304, F{}, "ignored", keep, "HTTP/1.1 304 Not Modified\r\n\r\n", false, false},
      {"bad names dropped, line breaks blanked", 200,
       F{{"Bad Name", "1"}, {"", "2"}, {"X-Evil", "a\r\nSet-Cookie: b"}, {"X-Ok", "3"}}, "", keep,
       "HTTP/1.1 200 OK\r\nX-Evil: a  Set-Cookie: b\r\nX-Ok: 3\r\nContent-Length: 0\r\n\r\n", false, true},
      {"unknown status", 299, F{}, "", keep, "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n", false,
       true},
      {"name with a reason", 431, F{}, "", keep,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n", false, true},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response res;
    res.status = tc.status;
    // Added before the row's fields, so that Date lands directly under the status line, where the
    // comparison below expects it.
    res.headers.add("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
    for (const auto& [k, v] : tc.fields) res.headers.add(k, v);
    res.body = tc.body;
    // Old content must be replaced, not appended to; if it were kept, the comparison would fail on
    // its first bytes.
    std::string head = "stale";
    HeadPlan plan = buildResponseHead(head, res, tc.in);
    // Length of the status line with its line break: for "HTTP/1.1 200 OK" the break is found at
    // 15, so the Date line goes in at 17.
    size_t lineEnd = tc.head.find("\r\n") + 2;
    EXPECT_EQ(head, tc.head.substr(0, lineEnd) + date + tc.head.substr(lineEnd));
    EXPECT_EQ(plan.closeAfter, tc.closeAfter);
    EXPECT_EQ(plan.sendBody, tc.sendBody);
  }

  // Without a Date of its own the answer gets the current one.
  Response plain;
  std::string head;
  buildResponseHead(head, plain, keep);
  // The leading line break makes sure that the match is a field of its own and not text inside
  // another value.
  size_t at = head.find("\r\nDate: ");
  ASSERT_NE(at, std::string::npos);
  // The search starts at at + 2 to step over the line break that begins the match. The 8 taken off
  // is the length of that break plus "Date: ", which leaves the length of the value.
  EXPECT_EQ(head.find("\r\n", at + 2) - at - 8, 29u);  // "Mon, 02 Jan 2006 15:04:05 GMT"
}

// A refusal is a complete answer in one string, head and body together, and it announces that the
// connection closes.
TEST(Wire, PlainRefusalClosesTheConnection) {
  std::string r = plainRefusal(400);
  // rfind with position 0 can match only at the start, so this is a prefix test. The length 15 is
  // that of the body, "400 Bad Request".
  EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n", 0),
            0u);
  // Other fields may stand between the prefix above and this part, but Connection is the last one
  // and the body follows the blank line.
  EXPECT_NE(r.find("\r\nConnection: close\r\n\r\n400 Bad Request"), std::string::npos);
  // Nothing may follow the body, or it would be longer than the announced length.
  EXPECT_EQ(r.substr(r.size() - 15), "400 Bad Request");
}

// Covers splitting an address into host and port, and the exact text of each refusal.
TEST(ListenAddress, Parse) {
  struct Case {
    std::string addr;
    std::string host;
    int port;             // -1: refused
    std::string message;  // when refused
  };
  // A host that itself contains colons needs brackets, which are removed: "[::1]:443" gives host
  // "::1". An empty port means 0, and 65535 is the highest accepted. "0000080" is refused although
  // its value would fit. A port that is not a number is treated as a service name, hence the
  // different message.
  const std::vector<Case> cases = {
      {":8080", "", 8080, ""},
      {"127.0.0.1:80", "127.0.0.1", 80, ""},
      {"[::1]:443", "::1", 443, ""},
      {"localhost:0", "localhost", 0, ""},
      {"h:", "h", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"localhost", "", -1, "listen tcp: address localhost: missing port in address"},
      {"[::1]", "", -1, "listen tcp: address [::1]: missing port in address"},
      {"[::1", "", -1, "listen tcp: address [::1: missing ']' in address"},
      {"[::1]x:80", "", -1, "listen tcp: address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "", -1, "listen tcp: address [::1]:80:1: too many colons in address"},
      {"a:b:1", "", -1, "listen tcp: address a:b:1: too many colons in address"},
      {"a[b:1", "", -1, "listen tcp: address a[b:1: unexpected '[' in address"},
      {"[a[b]:1", "", -1, "listen tcp: address [a[b]:1: unexpected '[' in address"},
      {"h:65536", "", -1, "listen tcp: address 65536: invalid port"},
      {"h:0000080", "", -1, "listen tcp: address 0000080: invalid port"},
      {"h:no-such-service", "", -1, "listen tcp: address tcp/no-such-service: unknown port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    if (tc.port < 0) {
      try {
        parseListenAddress(tc.addr);
        // ADD_FAILURE records the failure without throwing, so the loop goes on to the next row.
        ADD_FAILURE() << "accepted";
      } catch (const ListenError& e) {
        EXPECT_EQ(std::string(e.what()), tc.message);
      }
      // The call below is outside the try block, so a refused address must not reach it.
      continue;
    }
    ListenAddress a = parseListenAddress(tc.addr);
    EXPECT_EQ(a.host, tc.host);
    EXPECT_EQ(a.port, tc.port);
  }
}

}  // namespace
}  // namespace mirvak
