// JSON answers over a kilobyte travel gzipped, on the real server over
// loopback, to clients that take gzip; every such answer varies with
// Accept-Encoding.
#include <gtest/gtest.h>

#include <string>

#include "http/error.h"
#include "http/helpers.h"
#include "http/router.h"
#include "support/gunzip.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace mirvak {
namespace {

// A list of n incident-like records, about 60 bytes each.
json::value records(int n) {
  // With n = 100 this serialises to roughly 5,900 bytes and with n = 2 to under 120, so the two
  // lists fall on either side of the one-kilobyte threshold.
  json::array out;
  for (int i = 0; i < n; ++i)
    out.emplace_back(
        json::object{{"id", i}, {"title", "HighLoad on db-" + std::to_string(i)}, {"status", "triggered"}});
  return out;
}

TEST(JsonCompression, LargeAnswersAreGzippedForClientsThatTakeGzip) {
  Router router;
  router.handle("GET", "/big", [](Request&, Response& w) { respond(w, 200, records(100)); });
  router.handle("GET", "/small", [](Request&, Response& w) { respond(w, 200, records(2)); });
  // The handler leaves its Response untouched, so the answer comes from the refusal itself. The
  // 2000 x's lift that JSON error over the threshold.
  router.handle("GET", "/refused", [](Request&, Response&) { refuse(400, "invalid q: " + std::string(2000, 'x')); });
  router.handle("GET", "/text", [](Request&, Response& w) {
    // At 5000 bytes the size would qualify, so it is the content type that must keep this answer
    // plain.
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.write(200, std::string(5000, 'a'));
  });
  router.handle("GET", "/varied", [](Request&, Response& w) {
    // The handler's own Vary value has to be extended, not replaced: the table expects both names,
    // with Cookie first.
    w.headers.set("Vary", "Cookie");
    respond(w, 200, records(100));
  });
  test::TestServer srv(router.build());

  struct Case {
    std::string path;
    std::string accept;  // "-": no Accept-Encoding header
    std::string coding;  // Content-Encoding expected, "" for none
    std::string vary;    // Vary expected, "" for none
  };
  // The /big rows that get no gzip still expect Vary, because a cache must not hand one client's
  // form of the answer to another.
  const Case cases[] = {
      {"/big", "gzip, deflate, br", "gzip", "Accept-Encoding"},
      {"/big", "GZIP;q=0.5", "gzip", "Accept-Encoding"},
      {"/big", "*", "gzip", "Accept-Encoding"},
      {"/big", "-", "", "Accept-Encoding"},
      {"/big", "identity", "", "Accept-Encoding"},
      {"/big", "br", "", "Accept-Encoding"},
      {"/big", "gzip;q=0", "", "Accept-Encoding"},
      {"/refused", "gzip", "gzip", "Accept-Encoding"},
      {"/varied", "gzip", "gzip", "Cookie, Accept-Encoding"},
      // Not worth compressing, or not JSON.
      {"/small", "gzip", "", ""},
      {"/text", "gzip", "", ""},
  };
  // Fetched without Accept-Encoding, this is the uncompressed reference. /varied sends the same
  // records, so it is compared with this body too.
  const std::string plainBig = test::httpRequest(srv.port(), "GET", "/big").body;
  ASSERT_GT(plainBig.size(), 5000u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.accept != "-") headers.emplace_back("Accept-Encoding", c.accept);
    const test::HttpResult a = test::httpRequest(srv.port(), "GET", c.path, "", headers);
    EXPECT_EQ(std::string(a.headers.get("Content-Encoding")), c.coding);
    EXPECT_EQ(std::string(a.headers.get("Vary")), c.vary);
    // The client hands the body back still compressed, so for gzipped answers the length must
    // count the compressed bytes.
    EXPECT_EQ(std::string(a.headers.get("Content-Length")), std::to_string(a.body.size()));
    const std::string body = c.coding == "gzip" ? test::gunzip(a.body) : a.body;
    if (c.path == "/big" || c.path == "/varied") {
      EXPECT_EQ(body, plainBig);
      if (c.coding == "gzip") {
        EXPECT_LT(a.body.size(), plainBig.size() / 4);
      }
    }
    if (c.path == "/refused") {
      EXPECT_EQ(a.status, 400);
      // Ten characters cover exactly "invalid q:"; parse and at throw, failing the test, if the
      // unpacked body is not a JSON object with an error key.
      EXPECT_EQ(std::string(json::parse(body).at("error").as_string()).substr(0, 10), "invalid q:");
    }
  }
}

}  // namespace
}  // namespace mirvak
