// The outbound HTTP client against peers on loopback: a real server that
// answers, a port that never answers, and one that refuses.
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "support/silent_listener.h"
#include "support/test_server.h"

namespace mirvak {
namespace {

using namespace std::chrono_literals;
using Kind = HttpFailure::Kind;

struct Seen {
  std::string method, target, body;
  HttpHeaderList headers;
};

// A server that records each request and answers with the status the
// request names in its "X-Answer" header.
class Peer {
 public:
  Peer()
      : server_([this](Request& r, Response& w) {
          {
            std::lock_guard g(mu_);
            seen_.push_back(Seen{r.method, r.target, r.body, r.headers.all()});
          }
          std::string_view status = r.headers.get("X-Answer");
          w.headers.set("X-Reply", "yes");
          w.write(status.empty() ? 200 : std::stoi(std::string(status)), std::string(r.body.size(), 'x'));
        }) {}
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_.port(), path); }
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  test::TestServer server_;
};

std::optional<std::string> headerOf(const HttpHeaderList& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswerWhateverItsStatus) {
  Peer peer;
  HttpClient client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", std::string(100000, 'b'), "200"},  // larger than curl sends without waiting
      {"POST", std::string(), "201"},
      {"POST", std::nullopt, "202"},  // a POST without a body sends an empty one
      {"GET", std::nullopt, "404"},
      {"PUT", std::string("{}"), "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.answer);
    HttpResponse resp =
        client.request(c.method, peer.url("/topic?x=1"),
                       {{"Authorization", "Bearer tk"}, {"X-Answer", c.answer}, {"Title", ""}}, c.body, 5s);
    EXPECT_EQ(resp.status, std::stol(c.answer));
    EXPECT_EQ(resp.header("x-reply"), "yes") << "header names match without regard to case";
    EXPECT_EQ(resp.body, std::string(c.body ? c.body->size() : 0, 'x'));

    Seen s = peer.seen().back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, "/topic?x=1");
    EXPECT_EQ(s.body, c.body.value_or(""));
    EXPECT_EQ(headerOf(s.headers, "Authorization"), "Bearer tk");
    EXPECT_EQ(headerOf(s.headers, "Title"), "") << "an empty value is sent as an empty header";
    EXPECT_EQ(headerOf(s.headers, "Expect"), std::nullopt);
  }
  EXPECT_EQ(peer.seen().size(), std::size(cases));

  // An empty view may carry no pointer at all: still an empty POST body.
  EXPECT_EQ(client.post(peer.url("/"), {}, std::string_view{}, 5s).status, 200);
  EXPECT_EQ(peer.seen().back().method, "POST");
  EXPECT_EQ(peer.seen().back().body, "");
}

TEST(HttpClient, APeerThatNeverAnswersTimesOut) {
  test::SilentListener silent;
  HttpClient client;
  try {
    client.post(fmt::format("http://127.0.0.1:{}/t", silent.port()), {}, "{}", 300ms);
    FAIL() << "a silent peer answered";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.kind, Kind::timeout);
    EXPECT_EQ(std::string(e.what()), fmt::format("POST http://127.0.0.1:{}: timed out after 300ms", silent.port()));
  }
}

TEST(HttpClient, AStopAbortsARequestInFlight) {
  test::SilentListener silent;
  HttpClient client;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  std::optional<Kind> kind;
  try {
    // Far longer than the test may run: only the stop can end it.
    client.get(fmt::format("http://127.0.0.1:{}/", silent.port()), {}, 1h, stop.get_token());
  } catch (const HttpFailure& e) {
    kind = e.kind;
  }
  stopper.join();
  EXPECT_EQ(kind, Kind::canceled);

  // Already stopped: nothing is sent.
  Peer peer;
  EXPECT_THROW(client.get(peer.url("/"), {}, 5s, stop.get_token()), HttpFailure);
  EXPECT_TRUE(peer.seen().empty());
  // The client is still usable after a cancellation.
  EXPECT_EQ(client.get(peer.url("/"), {}, 5s).status, 200);
}

TEST(HttpClient, FailuresNameThePeerButNoSecret) {
  uint16_t closedPort;
  {
    test::SilentListener gone;
    closedPort = gone.port();
  }
  HttpClient client;
  const std::string secrets[] = {"pw-secret", "topic-secret", "query-secret", "bearer-secret", "body-secret"};
  std::string url = fmt::format("http://user:pw-secret@127.0.0.1:{}/topic-secret?t=query-secret", closedPort);
  try {
    client.post(url, {{"Authorization", "Bearer bearer-secret"}}, "body-secret", 5s);
    FAIL() << "a closed port answered";
  } catch (const HttpFailure& e) {
    std::string msg = e.what();
    EXPECT_EQ(e.kind, Kind::transport);
    EXPECT_TRUE(msg.starts_with(fmt::format("POST http://127.0.0.1:{}: ", closedPort))) << msg;
    for (const std::string& s : secrets) EXPECT_EQ(msg.find(s), std::string::npos) << msg;
  }

  Peer peer;
  struct Case {
    std::string url;
    HttpHeaderList headers;
  };
  const Case refused[] = {
      {"not a url", {}},
      {"file:///etc/passwd", {}},
      {peer.url("/"), {{"X-Note", "a\r\nInjected: yes"}}},
      {peer.url("/"), {{"Bad:Name", "v"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.url);
    EXPECT_THROW(client.get(c.url, c.headers, 5s), HttpFailure);
  }
  EXPECT_TRUE(peer.seen().empty()) << "nothing refused reaches the peer";
}

TEST(HttpClient, AnAnswerLargerThanTheLimitFails) {
  Peer peer;
  HttpClient client(HttpClient::Options{.maxResponseBytes = 1000});
  EXPECT_EQ(client.post(peer.url("/"), {}, std::string(1000, 'b'), 5s).body.size(), 1000u);
  try {
    client.post(peer.url("/"), {}, std::string(5000, 'b'), 5s);
    FAIL() << "a large answer was read";
  } catch (const HttpFailure& e) {
    EXPECT_EQ(e.kind, Kind::tooLarge);
  }
}

}  // namespace
}  // namespace mirvak
