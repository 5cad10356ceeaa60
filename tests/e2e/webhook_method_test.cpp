// A webhook contact method becomes usable through its test delivery, and
// only when the receiver took it: the receiver here is a small Python
// server of the test's own that checks the Standard Webhooks signature with
// Python's hmac (none of our code), answering 204 when it holds and 401 when
// not, and 500 on a path that always fails.
#include <chrono>
#include <fstream>

#include "e2e/child_process.h"
#include "outbox/pages.h"
#include "support/api_fixture.h"

namespace mirvak::test {
namespace {

constexpr const char* kReceiver = R"(import base64, hashlib, hmac, http.server, os, sys
port, folder = int(sys.argv[1]), sys.argv[2]

class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if self.path == '/fail':
            return self.verdict(500, 'failing on purpose')
        with open(os.path.join(folder, 'secret')) as f:
            secret = f.read().strip()
        key = base64.b64decode(secret[len('whsec_'):])
        signed = (self.headers['webhook-id'] + '.' + self.headers['webhook-timestamp'] + '.').encode() + body
        mac = 'v1,' + base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()
        good = any(hmac.compare_digest(s, mac) for s in self.headers.get('webhook-signature', '').split(' '))
        self.verdict(204 if good else 401, 'verified' if good else 'bad signature')

    def verdict(self, status, what):
        with open(os.path.join(folder, 'verdicts'), 'a') as f:
            f.write('%d %s\n' % (status, what))
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def log_message(self, *args):
        pass

http.server.HTTPServer(('127.0.0.1', port), Receiver).serve_forever()
)";

class WebhookMethod : public ApiTest {
 protected:
  ChildProcess receiver{"mirvak-receiver-"};
  uint16_t port = freePort();
  int64_t alice = user("alice");
  Header auth = keyFor(alice);

  bool startReceiver() {
    std::ofstream(receiver.dir() + "/receiver.py") << kReceiver;
    receiver.start({programOnPath("python3"), receiver.dir() + "/receiver.py", std::to_string(port), receiver.dir()});
    return waitListening(port);
  }
  std::string verdicts() const {
    std::ifstream in(receiver.dir() + "/verdicts");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(WebhookMethod, ATestDeliveryTheReceiverVerifiesMakesItUsableAndNothingElseDoes) {
  ASSERT_TRUE(startReceiver()) << receiver.output();
  struct Case {
    const char* name;
    const char* path;
    bool knowsSecret;  // the receiver was given the secret shown at creation
    int status;        // of the test delivery
    const char* verdict;
  };
  const Case cases[] = {
      {"signed as the receiver checks", "/hook", true, 200, "204 verified"},
      {"a receiver that fails", "/fail", true, 502, "500 failing on purpose"},
      {"a secret the receiver does not hold", "/hook", false, 502, "401 bad signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = as(auth, "POST", fmt::format("/api/users/{}/contact-methods", alice),
                    fmt::format(R"({{"kind":"webhook","address":"http://127.0.0.1:{}{}"}})", port, c.path));
    ASSERT_EQ(w.status, 201) << w.body;
    const json::object created = jsonOf(w).as_object();
    const int64_t id = created.at("id").as_int64();
    EXPECT_FALSE(created.at("verified").as_bool());  // not before a delivery was taken
    const std::string secret(created.at("secret").as_string());
    ASSERT_TRUE(secret.starts_with("whsec_")) << secret;
    std::ofstream(receiver.dir() + "/secret") << (c.knowsSecret ? secret : "whsec_" + std::string(24, 'A'));
    std::remove((receiver.dir() + "/verdicts").c_str());

    w = as(auth, "POST", fmt::format("/api/users/{}/contact-methods/{}/test", alice, id));
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(verdicts(), std::string(c.verdict) + "\n");
    const bool usable = c.status == 200;
    if (usable) EXPECT_TRUE(jsonOf(w).at("verified").as_bool()) << w.body;
    else EXPECT_NE(errorOf(w).find("the webhook answered"), std::string::npos) << w.body;

    // Usable means a page can go to it: the person's steps hold it or not.
    bool inSteps = false;
    for (const auto& s : outbox::ruleSteps(*db, alice, nc)) inSteps = inSteps || s.contactMethodID == id;
    EXPECT_EQ(inSteps, usable);
    db->exec("DELETE FROM contact_methods WHERE id = $1", id);
  }
}

}  // namespace
}  // namespace mirvak::test
