/*
 * Sends requests straight to the console's static file handler and compares the answers with the
 * files embedded in the program. The fixture builds a handler and reads the index page and its tag
 * for each test; the helpers look up an embedded file, send one request, and undo a response's
 * compression. Expected bodies, lengths and tags are worked out from the embedded data, so editing
 * an asset's text seldom means editing a test. Paths, cache lifetimes, the security policy and
 * some module names are written out here and must change along with the assets or the handler.
 */
#include "web/static.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/embed.h"
#include "core/token.h"
#include "support/api.h"
#include "support/gunzip.h"

namespace mirvak {
namespace {

// Looks the file up by its exact embedded path, such as "static/app.css". A miss records a failure
// but does not stop the test: the caller goes on with an empty string, so later mismatches may
// only be a consequence of the first message.
std::string embedded(std::string_view path) {
  for (const auto& f : embeddedFiles())
    if (f.path == path) return std::string(f.data);
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

// The request body is left empty; headers are passed on as given, so a test that leaves them out
// asks with no Accept-Encoding and no If-None-Match of its own.
Response get(const Handler& h, const std::string& method, const std::string& path,
             const test::HeaderList& headers = {}) {
  return test::anonymous(h).send(method, path, "", headers);
}

// Compared as a whole string, so even a reordered directive or a changed space in the served
// policy fails the test.
constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

class StaticAssets : public testing::Test {
 protected:
  // Must stay declared before indexTag: members are initialised in declaration order, and
  // indexTag's initialiser already sends a request through h.
  Handler h = web::Handler();
  std::string index = embedded("static/index.html");
  std::string indexTag{get(h, "GET", "/").headers.get("ETag")};
};

TEST_F(StaticAssets, ServesFilesAndTheIndexForConsoleRoutes) {
  // A path whose last segment has no dot gets the index page, so that a console route can be
  // opened directly. Doubled slashes, "." and ".." are resolved before the lookup:
  // "//js//./app.js" finds static/js/app.js, and "/../../index.html" stops at the root.
  struct Case {
    std::string path;
    std::string file;  // embedded file expected as the body
    std::string ctype;
    std::string cache;
  } cases[] = {
      {"/", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/index.html", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/incidents/42", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/teams", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/teams/", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/js/../index.html", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/../../index.html", "static/index.html", "text/html; charset=utf-8", "no-cache"},
      {"//js//./app.js", "static/js/app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
      {"/js/app.js", "static/js/app.js", "text/javascript; charset=utf-8", "public, max-age=300"},
      {"/app.css", "static/app.css", "text/css; charset=utf-8", "public, max-age=300"},
      {"/icon.svg", "static/icon.svg", "image/svg+xml", "public, max-age=300"},
      {"/manifest.webmanifest", "static/manifest.webmanifest", "application/manifest+json", "public, max-age=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response w = get(h, "GET", c.path);
    std::string body = embedded(c.file);
    EXPECT_EQ(w.statusOr200(), 200);
    EXPECT_EQ(w.body, body);
    EXPECT_EQ(w.headers.get("Content-Type"), c.ctype);
    EXPECT_EQ(w.headers.get("Cache-Control"), c.cache);
    // The tag is the first 16 bytes of the content's SHA-256 in unpadded base64url, within quotes.
    // 16 bytes are 128 bits, which at 6 bits a character make the 22 characters matched below.
    EXPECT_EQ(w.headers.get("ETag"), "\"" + base64url(sha256(body).substr(0, 16)) + "\"");
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), kCSP);
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Referrer-Policy"), "same-origin");
    // With no modification date sent, the tag is the one validator a client can use.
    EXPECT_FALSE(w.headers.find("Last-Modified"));
  }
  EXPECT_TRUE(std::regex_match(indexTag, std::regex(R"("[A-Za-z0-9_-]{22}")"))) << indexTag;
}

TEST_F(StaticAssets, UnknownFileNamesAre404) {
  // The counterpart of the console routes: a dot in the last segment marks a file name, so
  // "/team.name" is refused where "/teams" gives the index. Names match case-sensitively, and a
  // leading or trailing dot counts too.
  for (std::string path : {"/js/missing.js", "/team.name", "/favicon.ico", "/js/App.JS", "/x/.hidden", "/trailing."}) {
    SCOPED_TRACE(path);
    Response w = get(h, "GET", path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.headers.find("ETag"));
  }
}

TEST_F(StaticAssets, OnlyGetAndHead) {
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    Response w = get(h, method, "/");
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.headers.get("Allow"), "GET, HEAD");
    EXPECT_EQ(w.body, "method not allowed\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  // HEAD on a console route gives the headers of the matching GET: the length is that of the index
  // page although the body is empty.
  Response head = get(h, "HEAD", "/incidents/1");
  EXPECT_EQ(head.statusOr200(), 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(index.size()));
  EXPECT_EQ(head.headers.get("ETag"), indexTag);
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticAssets, IfNoneMatchRevalidates) {
  // A weak tag matches its strong form, and a list matches when one member does, even with empty
  // members and tabs between them. An empty header value counts as no match.
  struct Case {
    std::string header;
    bool notModified;
  } cases[] = {
      {indexTag, true},
      {"W/" + indexTag, true},
      {"\"other\", " + indexTag, true},
      {"\"a\",,\t" + indexTag + " ,\"b\"", true},
      {"*", true},
      {"\"other\"", false},
      {indexTag.substr(1, indexTag.size() - 2), false},  // unquoted
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    for (std::string method : {"GET", "HEAD"}) {
      Response w = get(h, method, "/index.html", {{"If-None-Match", c.header}});
      if (c.notModified) {
        EXPECT_EQ(w.status, 304);
        EXPECT_EQ(w.body, "");
        EXPECT_EQ(w.headers.get("ETag"), indexTag);
        // A 304 has no content, so it repeats the tag but leaves out the type.
        EXPECT_FALSE(w.headers.find("Content-Type"));
      } else {
        EXPECT_EQ(w.statusOr200(), 200);
        EXPECT_EQ(w.body, method == "GET" ? index : "");
      }
    }
  }
  // Another file's tag does not revalidate the index.
  std::string jsTag(get(h, "GET", "/js/app.js").headers.get("ETag"));
  EXPECT_NE(jsTag, indexTag);
  EXPECT_EQ(get(h, "GET", "/", {{"if-none-match", jsTag}}).statusOr200(), 200);
}

std::string unbrotli(const std::string& in) {
  // The one-shot decoder needs its whole output buffer up front, hence a generous guess: 1000
  // bytes of input get room for 21024. Output that does not fit makes the call report something
  // other than success, which fails the expectation.
  std::string out(in.size() * 20 + 1024, '\0');
  // Passed in as the buffer's capacity and set by the decoder to the number of bytes written.
  size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

// Picks the decoder by the response's own Content-Encoding, so the result can be compared with the
// embedded file whichever form was sent. An unexpected coding is recorded as a failure and the
// body returned untouched.
std::string decoded(const Response& w) {
  auto coding = w.headers.get("Content-Encoding");
  if (coding == "br") return unbrotli(w.body);
  if (coding == "gzip") return test::gunzip(w.body);
  EXPECT_EQ(coding, "");
  return w.body;
}

// Browsers that take brotli or gzip get the build's compressed copy; the
// choice follows Accept-Encoding's q-values, and every answer says that it
// varies with that header.
TEST_F(StaticAssets, CompressesForBrowsersThatAcceptIt) {
  // When both are equally welcome br wins, whatever the order in the header. An entry naming a
  // coding overrides "*": "br;q=0, *" leaves gzip, and "*, br;q=0, gzip;q=0" leaves neither, so
  // the plain file is sent.
  struct Case {
    std::string accept;  // "-": no Accept-Encoding header
    std::string coding;  // Content-Encoding expected, "" for none
  } cases[] = {
      {"-", ""},
      {"", ""},
      {"identity", ""},
      {"gzip", "gzip"},
      {"x-gzip", "gzip"},
      {"GZip", "gzip"},
      {"br", "br"},
      {"gzip, deflate, br, zstd", "br"},
      {"br;q=0, gzip", "gzip"},
      {"br; q=0.0, gzip ;q=0.5", "gzip"},
      {"gzip;q=0.001", "gzip"},
      {"gzip;q=0, br;q=0", ""},
      {"*", "br"},
      {"*;q=0", ""},
      {"br;q=0, *", "gzip"},
      {"*, br;q=0, gzip;q=0", ""},
      {"br;q=2", ""},  // not a q-value: the entry is unusable
      {"br;q=0.5x", ""},
      {"deflate, compress", ""},
  };
  for (std::string path : {"/js/app.js", "/", "/app.css"}) {
    std::string file = embedded(path == "/" ? "static/index.html" : "static" + path);
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " Accept-Encoding: " + c.accept);
      std::vector<std::pair<std::string, std::string>> hd;
      // Keeps a missing header apart from one that is present but empty.
      if (c.accept != "-") hd.emplace_back("Accept-Encoding", c.accept);
      Response w = get(h, "GET", path, hd);
      EXPECT_EQ(w.statusOr200(), 200);
      EXPECT_EQ(w.headers.get("Content-Encoding"), c.coding);
      EXPECT_EQ(w.headers.get("Vary"), "Accept-Encoding");
      EXPECT_EQ(decoded(w), file);
      if (!c.coding.empty()) {
        // Catches a copy that is labelled as compressed but hardly shrunk: a file of 1000 bytes
        // must arrive in fewer than 500.
        EXPECT_LT(w.body.size(), file.size() / 2);
      }

      Response head = get(h, "HEAD", path, hd);
      EXPECT_EQ(head.body, "");
      // The length is that of the compressed form chosen, not of the original file.
      EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(w.body.size()));
      EXPECT_EQ(head.headers.get("Content-Encoding"), c.coding);
      EXPECT_EQ(head.headers.get("ETag"), w.headers.get("ETag"));
    }
  }
  // Images are sent as they are, and do not vary.
  Response png = get(h, "GET", "/icon-192.png", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(png.headers.get("Content-Encoding"), "");
  EXPECT_FALSE(png.headers.find("Vary"));
  EXPECT_EQ(png.body, embedded("static/icon-192.png"));
}

// Each coding is a representation of its own: its own tag, and a tag
// revalidates only the form it was given with.
TEST_F(StaticAssets, EachCodingHasItsOwnTag) {
  std::set<std::string> tags;
  std::map<std::string, std::string> tagOf;
  for (std::string accept : {"identity", "gzip", "br"}) {
    std::string tag(get(h, "GET", "/js/app.js", {{"Accept-Encoding", accept}}).headers.get("ETag"));
    EXPECT_TRUE(std::regex_match(tag, std::regex(R"("[A-Za-z0-9_-]{22}(\.br|\.gz)?")"))) << tag;
    tags.insert(tag);
    tagOf[accept] = tag;
  }
  // A set drops duplicates, so three entries mean that no two forms share a tag.
  EXPECT_EQ(tags.size(), 3u);
  // Tries all nine pairs: the three that match give 304, the other six a full answer. The gzip tag
  // sent while asking for br, for instance, brings 200 with the br tag.
  for (const auto& [given, tag] : tagOf) {
    for (const auto& [asked, other] : tagOf) {
      SCOPED_TRACE("tag of " + given + ", asking with " + asked);
      Response w = get(h, "GET", "/js/app.js", {{"Accept-Encoding", asked}, {"If-None-Match", tag}});
      if (given == asked) {
        EXPECT_EQ(w.status, 304);
        EXPECT_EQ(w.body, "");
        EXPECT_EQ(w.headers.get("ETag"), tag);
        EXPECT_EQ(w.headers.get("Vary"), "Accept-Encoding");
        EXPECT_FALSE(w.headers.find("Content-Encoding"));
      } else {
        EXPECT_EQ(w.statusOr200(), 200);
        EXPECT_EQ(w.headers.get("ETag"), other);
      }
    }
  }
}

// The page links every module its entry imports statically, directly or
// through others, for the browser to fetch at once; the other screens'
// modules are left for when they open. The service worker keeps the first
// at install and the others once loaded, under a version that changes with
// them.
TEST_F(StaticAssets, PageAndWorkerAreFilledInAtBuildTime) {
  std::set<std::string> preloaded;
  // Kept in a named variable because the iterators below refer to it for as long as they run.
  std::regex link(R"re(<link rel="modulepreload" href="([^"]+)">)re");
  for (std::sregex_iterator it(index.begin(), index.end(), link), last; it != last; ++it) preloaded.insert((*it)[1]);
  std::set<std::string> modules;
  for (const auto& f : embeddedFiles()) {
    std::string_view p = f.path;
    // The entry and the classic scripts of the head are no module of the graph.
    if (p.substr(0, 10) == "static/js/" && p != "static/js/app.js" && p != "static/js/theme.js" &&
        p != "static/js/early.js")
      modules.insert("/" + std::string(p.substr(7)));
  }
  for (std::string first : {"/js/queue.js", "/js/incident.js", "/js/api.js"})
    EXPECT_TRUE(preloaded.count(first)) << first;
  for (std::string later : {"/js/team.js", "/js/admin.js", "/js/stats.js"})
    EXPECT_FALSE(preloaded.count(later)) << later;
  EXPECT_LT(index.find("modulepreload"), index.find("<script type=\"module\""));

  Response sw = get(h, "GET", "/sw.js");
  // Unlike the other scripts, which may be reused for 300 seconds, the worker must be revalidated
  // each time, or a new version would be noticed late.
  EXPECT_EQ(sw.headers.get("Cache-Control"), "no-cache");
  EXPECT_TRUE(std::regex_search(sw.body, std::regex(R"(const VERSION = "[0-9a-f]{16}";)")));
  std::smatch line;
  // An assertion, since the captured list is used right after. The match points into sw.body, so
  // the text is copied out before the same variable serves the next search; "." stops at a line
  // end, so each list must stay on one line.
  ASSERT_TRUE(std::regex_search(sw.body, line, std::regex(R"(const SHELL = \[(.*)\];)")));
  std::string shell = line[1];
  for (std::string kept : {"\"/\"", "\"/app.css\"", "\"/js/app.js\"", "\"/js/theme.js\"", "\"/icon.svg\""})
    EXPECT_NE(shell.find(kept), std::string::npos) << kept;
  // The page is kept as "/", so its other name, index.html, must not be listed as well.
  for (std::string left : {".png", "sw.js", "index.html"}) EXPECT_EQ(shell.find(left), std::string::npos) << left;
  // Every module is kept one way or the other: at install when preloaded,
  // once loaded otherwise.
  ASSERT_TRUE(std::regex_search(sw.body, line, std::regex(R"(const LATER = \[(.*)\];)")));
  std::string later = line[1];
  for (const auto& m : modules) {
    SCOPED_TRACE(m);
    // The quotes are part of the search, so that a name is not found inside a longer one.
    const bool atInstall = shell.find("\"" + m + "\"") != std::string::npos;
    EXPECT_EQ(atInstall, preloaded.count(m) == 1);
    // Comparing two booleans for inequality demands exactly one list: a module in both fails, and
    // so does one in neither.
    EXPECT_NE(atInstall, later.find("\"" + m + "\"") != std::string::npos);
  }
}

}  // namespace
}  // namespace mirvak
