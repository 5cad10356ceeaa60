#include "web/static.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/embed.h"
#include "core/token.h"
#include "support/api.h"

namespace mirvak {
namespace {

std::string embedded(std::string_view path) {
  for (const auto& f : embeddedFiles())
    if (f.path == path) return std::string(f.data);
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

Response get(const Handler& h, const std::string& method, const std::string& path,
             const test::HeaderList& headers = {}) {
  return test::anonymous(h).send(method, path, "", headers);
}

constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

class StaticAssets : public testing::Test {
 protected:
  Handler h = web::Handler();
  std::string index = embedded("static/index.html");
  std::string indexTag{get(h, "GET", "/").headers.get("ETag")};
};

TEST_F(StaticAssets, ServesFilesAndTheIndexForConsoleRoutes) {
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
      {"/manifest.webmanifest", "static/manifest.webmanifest", "application/manifest+json",
       "public, max-age=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response w = get(h, "GET", c.path);
    std::string body = embedded(c.file);
    EXPECT_EQ(w.statusOr200(), 200);
    EXPECT_EQ(w.body, body);
    EXPECT_EQ(w.headers.get("Content-Type"), c.ctype);
    EXPECT_EQ(w.headers.get("Cache-Control"), c.cache);
    EXPECT_EQ(w.headers.get("ETag"), "\"" + base64url(sha256(body).substr(0, 16)) + "\"");
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), kCSP);
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Referrer-Policy"), "same-origin");
    EXPECT_FALSE(w.headers.find("Last-Modified"));
  }
  EXPECT_TRUE(std::regex_match(indexTag, std::regex(R"("[A-Za-z0-9_-]{22}")"))) << indexTag;
}

TEST_F(StaticAssets, UnknownFileNamesAre404) {
  for (std::string path : {"/js/missing.js", "/team.name", "/favicon.ico", "/js/App.JS", "/x/.hidden",
                           "/trailing."}) {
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
  Response head = get(h, "HEAD", "/incidents/1");
  EXPECT_EQ(head.statusOr200(), 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(index.size()));
  EXPECT_EQ(head.headers.get("ETag"), indexTag);
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticAssets, IfNoneMatchRevalidates) {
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

}  // namespace
}  // namespace mirvak
