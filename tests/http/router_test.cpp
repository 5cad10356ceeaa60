/*
 * Tests HTTP routing at three levels: a bare Router with echoing handlers, the real middleware
 * stack around small routes, and the server's own table from NewRouter. Requests mostly go
 * straight into the built Handler through an anonymous test client, and the checks read either the
 * Response or the pattern that routing left on the Request. The last test sends raw targets over a
 * socket instead. Routes, middleware and catch-alls are registered before build() yields the
 * Handler. The guard tests also need a test database holding callers with real keys.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/token.h"
#include "db/db.h"
#include "http/helpers.h"
#include "http/middleware.h"
#include "routes.h"
#include "support/api.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/testdb.h"

namespace mirvak {
namespace {

using test::LogCapture;

using test::anonymous;
using test::makeRequest;

// A handler that answers with what routing recorded.
Handler echo() {
  // The answer is the matched pattern followed by " name=value" for each parameter, so one string
  // comparison checks both the route choice and its captures. For DELETE /api/incidents/7/notes/9
  // the body is "/api/incidents/{id}/notes/{eventID} id=7 eventID=9", which also fixes that
  // parameters come out in path order.
  return [](Request& r, Response& w) {
    std::string out = r.pattern;
    for (auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.write(200, out);
  };
}

// Routes that overlap on purpose are registered together, then each target is sent and the echoed
// text compared. The catch-alls prefix their answer with "api404 " or "static ", so a wrong
// fallthrough shows which side took the request.
TEST(Router, MatchesSegmentBySegment) {
  Router router;
  // GET and PUT share the shape /api/users/{…}/teams but name the parameter differently. That is
  // accepted because the methods differ, and each request must get the name its own method
  // registered.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/healthz"},
           {"GET", "/api/incidents"},
           {"GET", "/api/incidents/clusters"},
           {"GET", "/api/incidents/{id}"},
           {"POST", "/api/incidents/{id}/acknowledge"},
           {"DELETE", "/api/incidents/{id}/notes/{eventID}"},
           {"GET", "/api/users/{id}/teams"},
           {"PUT", "/api/users/{userID}/teams"},
           {"POST", "/api/things/special"},
           {"GET", "/api/things/{id}"},
       })
    router.handle(m, p, echo());
  router.apiNotFound([](Request& r, Response& w) { w.write(404, "api404 " + r.pattern); });
  router.fallback([](Request& r, Response& w) { w.write(200, "static " + r.pattern); });
  Handler h = router.build();

  // The want field is the whole expected body: the pattern, then any captured parameters. A query
  // string must leave no trace in it, as the /api/incidents/42?x=1 row shows.
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/healthz", "/healthz"},
      {"GET", "/api/incidents", "/api/incidents"},
      {"GET", "/api/incidents/clusters", "/api/incidents/clusters"},  // literal beats parameter
      {"GET", "/api/incidents/42", "/api/incidents/{id} id=42"},
      {"GET", "/api/incidents/42?x=1", "/api/incidents/{id} id=42"},
      {"POST", "/api/incidents/7/acknowledge", "/api/incidents/{id}/acknowledge id=7"},
      {"POST", "/api/incidents/clusters/acknowledge", "/api/incidents/{id}/acknowledge id=clusters"},
      {"DELETE", "/api/incidents/7/notes/9", "/api/incidents/{id}/notes/{eventID} id=7 eventID=9"},
      {"GET", "/api/users/5/teams", "/api/users/{id}/teams id=5"},
      {"PUT", "/api/users/5/teams", "/api/users/{userID}/teams userID=5"},
      // A literal without this method falls back to the parameter route.
      {"GET", "/api/things/special", "/api/things/{id} id=special"},
      {"POST", "/api/things/special", "/api/things/special"},
      // Percent-decoded path: the parameter carries the decoded text.
      {"GET", "/api/incidents/a%20b", "/api/incidents/{id} id=a b"},
      // Wrong method on an API path: the JSON 404, never 405.
      {"DELETE", "/api/incidents", "api404 /api/*"},
      {"POST", "/api/things/x", "api404 /api/*"},
      // Exact matching: trailing slash, empty segment, case, extra segments.
      {"GET", "/api/incidents/", "api404 /api/*"},
      {"GET", "/api/incidents//acknowledge", "api404 /api/*"},
      {"GET", "/api//incidents", "api404 /api/*"},
      {"GET", "/api/Incidents", "api404 /api/*"},
      {"GET", "/api/incidents/1/2/3/4/5/6/7/8", "api404 /api/*"},
      {"GET", "/api/", "api404 /api/*"},
      {"POST", "/api/incidents/%2F/acknowledge", "api404 /api/*"},  // "/" never inside a parameter
      // No automatic HEAD for GET routes; outside /api/ that is the static side.
      {"HEAD", "/healthz", "static /*"},
      {"HEAD", "/api/incidents", "api404 /api/*"},
      {"GET", "/healthz/", "static /*"},
      {"GET", "/HEALTHZ", "static /*"},
      {"GET", "/api", "static /*"},
      {"GET", "/apix/incidents", "static /*"},
      {"GET", "/", "static /*"},
      {"POST", "/incidents/42", "static /*"},
      {"OPTIONS", "/api/incidents", "api404 /api/*"},
  };
  for (const auto& c : cases) {
    Response w = anonymous(h).send(c.method, c.target);
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
  }
}

// Each route and both catch-alls would echo a non-empty body, so an empty 405 with an empty
// pattern proves that none of them ran. Lowercase "get" is in the list because method names are
// case-sensitive, and "" because a missing name must be refused too.
TEST(Router, UnknownMethodsGetAnEmpty405BeforeRouting) {
  Router router;
  router.handle("GET", "/healthz", echo());
  router.apiNotFound(echo());
  router.fallback(echo());
  Handler h = router.build();
  for (std::string m : {"BREW", "get", "PROPFIND", ""}) {
    for (std::string target : {"/healthz", "/api/x", "/"}) {
      // The Request is kept in a variable because routing writes the pattern onto it, and that is
      // read back after the call.
      Request r = makeRequest(m, target);
      Response w = anonymous(h).send(r);
      EXPECT_EQ(w.status, 405) << m << " " << target;
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(r.pattern, "") << "nothing matched";
    }
  }
  // A known method only gets as far as routing; it need not have a route. HEAD /healthz, for
  // example, passes this check and then lands on the fallback when only GET is registered.
  for (std::string m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"})
    EXPECT_TRUE(isKnownMethod(m)) << m;
}

// Each step writes its name to a shared trace before it decides whether to go on, so the trace
// gives the nesting order and also the point where a request stopped.
TEST(Router, MiddlewareThenGuardsInOrder) {
  std::vector<std::string> trace;
  auto step = [&](std::string name) -> Middleware {
    // The trace is captured by reference because all steps append to the same vector, while name
    // and next are copied: the returned lambdas run long after the call to step has ended.
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& r, Response& w) {
        trace.push_back(name);
        // Only the step named "refuse" can end the chain, and it does so by returning without
        // calling next. Its name is already in the trace by then, so a refused request shows
        // "refuse" but not "handler".
        if (name == "refuse" && r.query("let") != "1") {
          w.write(403, "refused");
          return;
        }
        next(r, w);
      };
    };
  };
  Router router;
  router.use(step("outer"));
  router.use(step("inner"));
  router.handle("GET", "/api/guarded",
                [&](Request&, Response& w) {
                  trace.push_back("handler");
                  w.write(200, "ok");
                },
                {step("auth"), step("refuse")});
  // The catch-alls are needed for the last part of the test, where /elsewhere matches no route and
  // must still pass through the global middleware.
  router.apiNotFound(echo());
  router.fallback(echo());
  Handler h = router.build();

  Response refused = anonymous(h).get("/api/guarded");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "auth", "refuse"}));

  // The trace keeps growing across requests, so it has to be emptied before each new one or the
  // exact comparison would include the earlier steps.
  trace.clear();
  Response ok = anonymous(h).get("/api/guarded?let=1");
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "auth", "refuse", "handler"}));

  // Global middleware wraps the catch-alls too; guards do not.
  trace.clear();
  anonymous(h).get("/elsewhere");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
}

// Conflicts surface at two moments. An exact repeat of method and pattern, or a pattern without a
// leading slash, is refused by handle() at once; two patterns that differ only in a parameter name
// are accepted there and refused by build(). The refused calls must leave the router usable, since
// registration goes on after them.
TEST(Router, RefusesConflictingRoutes) {
  Router router;
  router.handle("GET", "/api/x/{id}", echo());
  EXPECT_THROW(router.handle("GET", "/api/x/{id}", echo()), std::invalid_argument);
  EXPECT_THROW(router.handle("GET", "no-slash", echo()), std::invalid_argument);
  router.handle("GET", "/api/x/{other}", echo());  // same shape, another name
  EXPECT_THROW(router.build(), std::invalid_argument);
}

// The server's own routes, built the way main builds them. The foundation
// routes never touch the database, so no pool is needed.
Handler newRouter(std::string publicURL = "http://localhost:8080") {
  // The public URL is set in both configurations because NewRouter takes them separately. The pool
  // is null, so only targets that do without the database may be sent to this handler. The handler
  // is taken out of a temporary Routes and has to keep working after that object is gone.
  Config cfg;
  cfg.PublicURL = publicURL;
  NotifyConfig nc;
  nc.PublicURL = publicURL;
  return NewRouter(nullptr, "v9.9.9-test", nc, cfg).handler;
}

// The real table's fixed answers, byte for byte, including the newline that ends each JSON body.
// POST /healthz and BREW /healthz both give 405 but from different places: the first reaches the
// static handler, which answers with text and an Allow header, the second is refused before
// routing with nothing in it.
TEST(NewRouter, FoundationRoutesAndCatchAlls) {
  Handler h = newRouter();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "" = don't care (static page bodies)
    std::string contentType;
  } cases[] = {
      {"GET", "/healthz", 200, "{\"status\":\"ok\"}\n", "application/json"},
      {"GET", "/api/version", 200, "{\"version\":\"v9.9.9-test\"}\n", "application/json"},
      {"POST", "/api/version", 404, "{\"error\":\"not found\"}\n", "application/json"},
      {"DELETE", "/api/incidents", 404, "{\"error\":\"not found\"}\n", "application/json"},
      {"GET", "/api/version/", 404, "{\"error\":\"not found\"}\n", "application/json"},
      {"GET", "/api/no-such-thing", 404, "{\"error\":\"not found\"}\n", "application/json"},
      {"POST", "/healthz", 405, "method not allowed\n", "text/plain; charset=utf-8"},
      {"GET", "/healthz/", 200, "", "text/html; charset=utf-8"},
      {"GET", "/incidents/42", 200, "", "text/html; charset=utf-8"},
      {"BREW", "/healthz", 405, "", ""},
  };
  for (const auto& c : cases) {
    Response w = anonymous(h).send(c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.statusOr200(), c.status);
    // An empty expected body normally means "not compared", but for a 405 it is compared all the
    // same. That is what makes the BREW row check that its body really is empty.
    if (!c.body.empty() || c.status == 405) {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.headers.get("Content-Type"), c.contentType);
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  }
  Response post = anonymous(h).post("/healthz");
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
}

// Only what never waits takes the quick lane (the I/O thread), readiness
// has threads of its own, and only the test page waits on the push server.
TEST(NewRouter, LanesOfTheRoutes) {
  Config cfg;
  cfg.PublicURL = "http://localhost:8080";
  // A null pool is enough because laneOf only classifies the request; no handler runs in this
  // test.
  Routes routes = NewRouter(nullptr, "v9.9.9-test", notifyConfigFrom(cfg), cfg);
  struct Case {
    const char* method;
    const char* target;
    Lane lane;
  } cases[] = {
      {"GET", "/healthz", Lane::quick},
      {"GET", "/readyz", Lane::probe},
      {"GET", "/api/version", Lane::quick},
      {"GET", "/", Lane::quick},
      {"GET", "/incidents/42", Lane::quick},
      {"GET", "/js/app.js", Lane::quick},
      {"POST", "/healthz", Lane::quick},     // the static handler's 405
      {"GET", "/api/nothing", Lane::quick},  // the API's 404
      {"BREW", "/api/incidents", Lane::quick},
      {"GET", "/api/incidents", Lane::database},
      {"GET", "/api/incidents/7", Lane::database},
      {"POST", "/api/integrations/k/alertmanager", Lane::database},
      {"POST", "/api/notify/ack/t", Lane::database},
      {"GET", "/api/me", Lane::database},
      {"GET", "/metrics", Lane::database},
      {"POST", "/api/me/notify/test", Lane::outbound},
  };
  // The lane follows from method and path together. GET /api/incidents needs the database, yet
  // BREW on the same path is quick, as it is refused without reaching the handler.
  for (const auto& c : cases) {
    EXPECT_EQ(routes.laneOf(makeRequest(c.method, c.target)), c.lane) << c.method << " " << c.target;
  }
}

// The header is expected when one of three things holds: the connection itself uses TLS,
// X-Forwarded-Proto is exactly "https", or the public URL starts with https. The uppercase "HTTPS"
// row fixes that the forwarded value is compared case-sensitively.
TEST(NewRouter, HSTSOnlyOnSecureRequests) {
  struct Case {
    std::string publicURL;
    bool tls;
    std::string forwardedProto;
    bool want;
  } cases[] = {
      {"http://localhost:8080", false, "", false},
      {"http://localhost:8080", false, "https", true},
      {"http://localhost:8080", false, "HTTPS", false},
      {"http://localhost:8080", false, "http", false},
      {"http://localhost:8080", true, "", true},
      {"https://pager.example.org", false, "", true},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    Handler h = newRouter(c.publicURL);
    // One target each for a route, the API catch-all, the static page and a file that does not
    // exist, because the header must not depend on who produces the answer.
    for (std::string target : {"/healthz", "/api/missing", "/", "/nope.txt"}) {
      std::vector<std::pair<std::string, std::string>> headers;
      // An empty value stands for no header at all, so those rows test its absence and not an
      // empty X-Forwarded-Proto.
      if (!c.forwardedProto.empty()) headers.emplace_back("X-Forwarded-Proto", c.forwardedProto);
      Request r = makeRequest("GET", target, "", headers);
      r.tls = c.tls;
      Response w = anonymous(h).send(r);
      SCOPED_TRACE(c.publicURL + " tls=" + std::to_string(c.tls) + " xfp=" + c.forwardedProto + " " + target);
      if (c.want) EXPECT_EQ(w.headers.get("Strict-Transport-Security"), "max-age=15552000; includeSubDomains");
      else EXPECT_FALSE(w.headers.find("Strict-Transport-Security"));
      // Counts the values instead of reading one, so that a handler and the middleware both adding
      // the header would be noticed.
      EXPECT_EQ(w.headers.values("X-Content-Type-Options").size(), 1u);
    }
  }
}

// The middleware stack of NewRouter around routes of this test's own.
Handler withStack(Router& router, std::string publicURL = "http://localhost") {
  router.use(requestLogger);
  router.use(recoverer);
  router.use(securityHeaders(publicURL));
  router.apiNotFound([](Request&, Response& w) { respond(w, 404, errResp("not found")); });
  router.fallback([](Request&, Response& w) { w.write(200, "static"); });
  return router.build();
}

// Integration keys are part of the URL, so a logged path would leak them. Five requests give five
// lines, each naming the pattern, the status, the body size and the time taken, and none may
// contain the word "secret" from the key.
TEST(RequestLogger, LogsPatternNeverThePath) {
  LogCapture logs;
  Router router;
  router.handle("POST", "/api/integrations/{key}/alertmanager",
                [](Request& r, Response& w) { w.body = "{}\n"; });  // status never set
  router.handle("GET", "/api/slow", [](Request&, Response& w) {
    // The delay gives the elapsed time a known lower bound, which the end of the test reads back
    // from this request's line.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    respond(w, 418, json::object{{"k", "v"}});
  });
  Handler h = withStack(router);

  anonymous(h).post("/api/integrations/0123456789abcdef-secret/alertmanager", "{}");
  anonymous(h).get("/api/slow");
  // This request is refused before matching, so there is no pattern to log and the line says
  // "unmatched" in its place. The path, key included, must not be used as a substitute.
  anonymous(h).send("BREW", "/api/integrations/0123456789abcdef-secret/alertmanager");
  anonymous(h).get("/somewhere/else");
  anonymous(h).get("/api/integrations/0123456789abcdef-secret");

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // These are regular expressions, hence the escaped braces and stars. The sizes count the final
  // newline: {"k":"v"} is 9 characters and gives 10B, and {"error":"not found"} is 21 and gives
  // 22B. The first line expects 200 although its handler sets no status.
  const std::string wants[] = {
      R"("POST" "/api/integrations/\{key\}/alertmanager" 200 3B )",
      R"("GET" "/api/slow" 418 10B )",
      R"("BREW" "unmatched" 405 0B )",
      R"("GET" "/\*" 200 6B )",
      R"("GET" "/api/\*" 404 22B )",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(std::regex_search(lines[i], prefix));
    // Elapsed time rounded to whole milliseconds, in duration form.
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(wants[i] + R"((0s|\d+ms|\d+(\.\d+)?s)\n$)")));
    EXPECT_EQ(lines[i].find("secret"), std::string::npos);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[1], m, std::regex(R"( (\d+)ms\n$)")));
  EXPECT_GE(std::stoi(m[1]), 25);
}

// The method is text from the client that does reach the log line, even when the request is
// refused, so its length has to be bounded there. The second request covers the line written for
// an exception from the database layer.
TEST(RequestLogger, ClientTextIsClippedInLogLines) {
  LogCapture logs;
  Router router;
  router.handle("GET", "/api/fails", [](Request&, Response&) { throw db::Error("lost", "08006"); });
  Handler h = withStack(router);
  const std::string longMethod(100000, 'M');
  anonymous(h).send(longMethod, "/healthz");
  anonymous(h).get("/api/fails");
  for (const auto& line : logs.lines()) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_LT(line.size(), 1024u);
  }
}

// Two faults are tried: a standard exception thrown after the response was already filled in, and
// a plain int, which a handler for std::exception alone would miss. After each one a normal
// request must still succeed through the same Handler.
TEST(Recoverer, FaultAnswersEmpty500AndServingGoesOn) {
  LogCapture logs;
  Router router;
  router.handle("GET", "/api/throws", [](Request&, Response& w) {
    // A header, a 200 and a JSON body are in place before the throw. The 500 must carry none of
    // them, or the client would take half-finished work for an answer.
    w.headers.set("X-Half-Done", "1");
    respond(w, 200, json::object{{"partial", true}});
    throw std::runtime_error("boom in handler");
  });
  router.handle("GET", "/api/throws-int", [](Request&, Response&) { throw 7; });
  router.handle("GET", "/api/fine", [](Request&, Response& w) { respond(w, 200, json::object{}); });
  Handler h = withStack(router);

  for (std::string target : {"/api/throws", "/api/throws-int"}) {
    // The stack trace goes to stderr and not into the captured log lines. Googletest allows one
    // stderr capture at a time, so each one is ended right after the request, before the next pass
    // of the loop starts another.
    testing::internal::CaptureStderr();
    Response w = anonymous(h).send("GET", target, "", {{"X-Forwarded-Proto", "https"}});
    std::string stderrText = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(target);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.headers.find("X-Half-Done"));
    EXPECT_FALSE(w.headers.find("Content-Type"));
    // Dropping the handler's headers must not drop the security headers. Strict-Transport-Security
    // is due here because the request carries X-Forwarded-Proto: https; the stack's public URL is
    // plain http.
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Strict-Transport-Security"), "max-age=15552000; includeSubDomains");
    EXPECT_NE(stderrText.find("stack trace"), std::string::npos) << stderrText;

    Response next = anonymous(h).get("/api/fine");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "{}\n");
  }
  // Each pass of the loop logs three lines, so indexes 0 to 2 belong to the runtime_error and 3 to
  // 5 to the int. Index 3 is therefore the second fault's description, which can only name the
  // type because an int has no message.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 6u);  // per fault: description, request line; then the good request
  EXPECT_NE(lines[0].find("boom in handler"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("runtime_error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("GET" "/api/throws" 500 0B)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("int"), std::string::npos) << lines[3];
}

TEST(DecodeJSONRoute, OneMebibyteLimitThroughTheRouter) {
  Router router;
  router.handle("POST", "/api/things", [](Request& r, Response& w) {
    std::string s;
    // A true result from decodeJSON means failure, so this branch is the error path, and s is used
    // only after it has been passed.
    if (decodeJSON(r, [&](JsonIn& in) { in.field("s", s); })) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    respond(w, 200, json::object{{"len", s.size()}});
  });
  Handler h = withStack(router);
  // Builds a valid body of exactly total bytes. The opening {"s":" takes 6 and the closing quote
  // and brace take 2, so the string gets total - 8 letters. For 1 << 20 bytes that is 1048568, the
  // length the handler must report. A total below 8 would wrap around, as size_t is unsigned.
  auto bodyOf = [](size_t total) {
    std::string b = R"({"s":")";
    b.append(total - b.size() - 2, 'y');
    return b + "\"}";
  };
  // The limit itself is still accepted and one byte more is refused. Both bodies are well-formed
  // JSON, so the size alone makes the difference.
  Response exact = anonymous(h).post("/api/things", bodyOf(1 << 20));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "{\"len\":" + std::to_string((1 << 20) - 8) + "}\n");
  Response over = anonymous(h).post("/api/things", bodyOf((1 << 20) + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"invalid request body\"}\n");
}

// Who may pass each route of the server's table, and in which order the
// guards answer. Parts of the table that are not built yet are marked
// pending: they may still fall to the API catch-all, and are checked in full
// as soon as they are registered.
// Self: the person named by {id}, or an administrator (never a service
// account). Human: people only; a service account is answered by the handler.
enum class Guard { Public, Auth, Admin, Blocked, SSOOnly, Self, Human };

// Rows are filled by position, so a new field belongs at the end with a default; otherwise the
// existing rows would change meaning or stop compiling.
struct RouteRow {
  const char* method;
  const char* pattern;
  Guard guard;
  bool pending = false;
  const char* body = "{}";  // a body that passes the route's own decoding, where that comes first
};

// The guard test walks these rows from top to bottom against a live database with callers created
// once. A row whose request really deleted or disabled its caller would make the later rows answer
// 401, so new rows need a body and path that are refused after the guards or do no harm.
const RouteRow kRouteTable[] = {
    {"GET", "/healthz", Guard::Public},
    {"GET", "/api/version", Guard::Public},
    {"POST", "/api/bootstrap", Guard::Public},
    {"POST", "/api/notify/ack/{token}", Guard::Public},
    {"POST", "/api/notify/test-ack/{token}", Guard::Public},
    {"POST", "/api/integrations/{key}/alertmanager", Guard::Public},
    {"GET", "/api/signup", Guard::Public},
    {"POST", "/api/signup", Guard::Public},
    {"GET", "/api/auth/config", Guard::Public},
    {"POST", "/api/login", Guard::Public},
    {"POST", "/api/logout", Guard::Public},
    // Single sign-on is off here: these routes do not exist.
    {"GET", "/api/oidc/login", Guard::SSOOnly},
    {"GET", "/api/oidc/callback", Guard::SSOOnly},
    {"POST", "/api/oidc/device", Guard::SSOOnly},
    {"POST", "/api/oidc/device/token", Guard::SSOOnly},
    {"POST", "/api/oidc/device/approve", Guard::SSOOnly},
    {"POST", "/api/oidc/device/deny", Guard::SSOOnly},
    {"POST", "/api/oidc/link", Guard::SSOOnly},

    {"GET", "/api/me", Guard::Human},
    {"PUT", "/api/me/onboarding", Guard::Human, false, R"({"dismissed":false})"},
    {"POST", "/api/me/notify/test", Guard::Auth},
    {"GET", "/api/me/notify/test/{id}", Guard::Human},
    {"GET", "/api/users", Guard::Auth},
    {"GET", "/api/users/{id}/teams", Guard::Self},
    {"PUT", "/api/users/{id}/notify", Guard::Self},
    {"PUT", "/api/users/{id}/password", Guard::Self},
    {"GET", "/api/users/{id}/api-keys", Guard::Self},
    {"POST", "/api/users/{id}/api-keys", Guard::Self},
    {"DELETE", "/api/users/{id}/api-keys/{keyID}", Guard::Self},
    {"POST", "/api/users", Guard::Admin},
    {"DELETE", "/api/users/{id}", Guard::Admin},
    {"PUT", "/api/users/{id}/admin", Guard::Admin},
    {"PUT", "/api/users/{id}/disabled", Guard::Admin},
    {"GET", "/api/admin/teams", Guard::Admin},
    {"GET", "/api/admin/teams/{teamID}", Guard::Admin},
    {"GET", "/api/admin/settings", Guard::Admin},
    {"PUT", "/api/admin/settings", Guard::Admin},
    {"GET", "/api/alerts", Guard::Auth},
    {"GET", "/api/alerts/{id}", Guard::Auth},
    {"GET", "/api/incidents", Guard::Auth},
    {"GET", "/api/incidents/clusters", Guard::Auth},
    {"GET", "/api/incidents/{id}", Guard::Auth},
    {"GET", "/api/incidents/{id}/timeline", Guard::Auth},
    {"GET", "/api/incidents/{id}/similar", Guard::Auth},
    {"POST", "/api/incidents/{id}/acknowledge", Guard::Auth},
    {"DELETE", "/api/incidents/{id}/acknowledge", Guard::Auth},
    {"POST", "/api/incidents/{id}/resolve", Guard::Auth},
    {"POST", "/api/incidents/{id}/assign", Guard::Auth},
    {"POST", "/api/incidents/{id}/snooze", Guard::Auth},
    {"DELETE", "/api/incidents/{id}/snooze", Guard::Auth},
    {"POST", "/api/incidents/{id}/archive", Guard::Auth},
    {"DELETE", "/api/incidents/{id}/archive", Guard::Auth},
    {"POST", "/api/incidents/{id}/notes", Guard::Auth},
    {"DELETE", "/api/incidents/{id}/notes/{eventID}", Guard::Auth},
    {"GET", "/api/service-accounts", Guard::Auth},
    {"POST", "/api/service-accounts", Guard::Blocked},
    {"POST", "/api/service-accounts/{id}/keys", Guard::Blocked},
    {"DELETE", "/api/service-accounts/{id}/keys/{keyID}", Guard::Auth},
    {"GET", "/api/teams", Guard::Auth},
    {"POST", "/api/teams", Guard::Blocked},
    {"PUT", "/api/teams/{teamID}", Guard::Blocked},
    {"DELETE", "/api/teams/{teamID}", Guard::Blocked},
    {"GET", "/api/teams/{teamID}/members", Guard::Auth},
    {"POST", "/api/teams/{teamID}/members", Guard::Auth},
    {"DELETE", "/api/teams/{teamID}/members/{userID}", Guard::Auth},
    {"GET", "/api/teams/{teamID}/oidc-groups", Guard::SSOOnly},
    {"PUT", "/api/teams/{teamID}/oidc-groups", Guard::SSOOnly},
    {"GET", "/api/teams/{teamID}/invites", Guard::Auth},
    {"POST", "/api/teams/{teamID}/invites", Guard::Auth},
    {"DELETE", "/api/teams/{teamID}/invites/{inviteID}", Guard::Auth},
    {"GET", "/api/teams/{teamID}/escalation", Guard::Auth},
    {"PUT", "/api/teams/{teamID}/escalation", Guard::Blocked},
    {"GET", "/api/teams/{teamID}/deadman/switches", Guard::Auth},
    {"POST", "/api/teams/{teamID}/deadman/switches", Guard::Blocked},
    {"PUT", "/api/teams/{teamID}/deadman/switches/{switchID}", Guard::Blocked},
    {"DELETE", "/api/teams/{teamID}/deadman/switches/{switchID}", Guard::Blocked},
    {"GET", "/api/teams/{teamID}/integrations", Guard::Auth},
    {"POST", "/api/teams/{teamID}/integrations", Guard::Blocked},
    {"PATCH", "/api/teams/{teamID}/integrations/{integrationID}", Guard::Blocked},
    {"DELETE", "/api/teams/{teamID}/integrations/{integrationID}", Guard::Blocked},
    {"GET", "/api/schedule/current", Guard::Auth},
    {"POST", "/api/teams/{teamID}/schedule", Guard::Auth},
    {"GET", "/api/teams/{teamID}/schedule", Guard::Auth},
    {"DELETE", "/api/teams/{teamID}/schedule/{id}", Guard::Auth},
    {"GET", "/api/stats/incidents", Guard::Auth},
    {"GET", "/api/stats/alerts", Guard::Auth},
    {"GET", "/api/stats/alerts/top", Guard::Auth},
    {"GET", "/api/stats/alerts/by-hour", Guard::Auth},
    {"GET", "/api/stats/alerts/by-day", Guard::Auth},
};

// A concrete path for a pattern: every parameter becomes a plausible value.
// A user route names the caller ({id} = self), so that what a guard lets
// through acts on the caller's own account and is refused further on
// (own account, empty body) instead of changing another caller's rows;
// every other identifier names nothing that exists.
std::string concretePath(std::string_view pattern, int64_t self = 1) {
  static const std::regex param(R"(\{[A-Za-z]+\})");
  std::string p(pattern);
  p = std::regex_replace(p, std::regex(R"(\{(key|token)\})"), std::string(64, 'a'));
  if (p.rfind("/api/users/{id}", 0) == 0) p.replace(0, 15, "/api/users/" + std::to_string(self));
  return std::regex_replace(p, param, "999999");
}

using test::errorOf;

// The status alone is not enough, because the administrator and human-only guards answer 403 as
// well. The reason in the body tells this refusal apart.
bool operatorRefusal(const Response& w) {
  return w.status == 403 && w.body.find("\"reason\":\"operator_managed\"") != std::string::npos;
}

// Every route against every kind of caller, with operator mode on and off.
TEST(NewRouterGuards, EveryRouteHasItsMethodPathAndGuardsInOrder) {
  test::TestDB db;
  enum class Kind { Person, Admin, TeamAccount, InstanceAccount };
  struct Who {
    const char* name;
    Kind kind;
    int64_t id = 0;
    std::string token;
  };
  // Creates a user together with a working API key. The table holds only the hash, so the plain
  // token has to be kept in the returned Who for the Authorization header.
  auto person = [&](const char* name, bool admin) {
    Who w{name, admin ? Kind::Admin : Kind::Person, 0, {}};
    w.token = randomToken();
    w.id = db->queryRow(
                 "INSERT INTO users (username, email, is_admin) VALUES ($1, $1 || '@example.com', $2) "
                 "RETURNING id",
                 std::string(name), admin)
               ->i64(0);
    db->exec("INSERT INTO api_keys (user_id, key_hash, name) VALUES ($1, $2, 'k')", w.id, hashToken(w.token));
    return w;
  };
  // The optional team decides the kind of account: with a team the scope is "team", and with
  // nullopt the scope is "instance" and team_id is stored as NULL.
  auto account = [&](const char* name, std::optional<int64_t> team) {
    Who w{name, team ? Kind::TeamAccount : Kind::InstanceAccount, 0, {}};
    w.token = randomToken();
    w.id = db->queryRow("INSERT INTO service_accounts (name, scope, team_id) VALUES ($1, $2, $3) RETURNING id",
                        std::string(name), std::string(team ? "team" : "instance"), team)
               ->i64(0);
    db->exec(
        "INSERT INTO service_account_keys (service_account_id, key_hash, name) "
        "VALUES ($1, $2, 'k')",
        w.id, hashToken(w.token));
    return w;
  };
  const int64_t team = db->queryRow("INSERT INTO teams (name) VALUES ('t') RETURNING id")->i64(0);
  // A second administrator keeps the first from being the last one.
  person("spare-admin", true);
  const Who callers[] = {person("plain", false), person("root", true), account("team-bot", team),
                         account("gitops", std::nullopt)};
  // Both arrays run parallel to callers and are read with the same index, so a caller added or
  // moved there needs the same change here.
  const bool isAccount[] = {false, false, true, true};
  const bool isInstanceAccount[] = {false, false, false, true};

  // The mode is part of the configuration, so each pass builds its own router. Database and
  // callers are shared, which means that whatever the first pass changes is still there in the
  // second.
  for (bool operatorMode : {true, false}) {
    SCOPED_TRACE(operatorMode ? "operator mode on" : "operator mode off");
    Config cfg;
    cfg.OperatorMode = operatorMode;
    Handler h = NewRouter(db.pool(), "test", notifyConfigFrom(cfg), cfg).handler;
    // Sends one row as the given caller. An empty authorization leaves the header out, and a null
    // pattern means the caller does not need to know which route matched.
    auto send = [&](const RouteRow& row, const std::string& authorization, int64_t self, std::string* pattern) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
      Request r = makeRequest(row.method, concretePath(row.pattern, self), row.body, headers);
      Response w = anonymous(h).send(r);
      if (pattern) *pattern = r.pattern;
      return w;
    };

    for (const auto& row : kRouteTable) {
      SCOPED_TRACE(std::string(row.method) + " " + row.pattern);
      std::string matched;
      Response anon = send(row, "", 1, &matched);
      // Such a route has to look exactly like an unknown API path: the catch-all's 404 even
      // without credentials, not a 401 that would hint at it. The caller checks below make no
      // sense for it and are skipped.
      if (row.guard == Guard::SSOOnly || (row.pending && matched == "/api/*")) {
        EXPECT_EQ(matched, "/api/*");
        EXPECT_EQ(anon.status, 404);
        EXPECT_EQ(errorOf(anon), "not found");
        continue;
      }
      EXPECT_EQ(matched, row.pattern);
      if (row.guard == Guard::Public) {
        // A public route may fail for many reasons of its own, such as an unknown token or an
        // empty body, so the one thing ruled out is a demand to log in.
        EXPECT_NE(errorOf(anon), "unauthorized");
        continue;
      }
      // Authentication answers first, before any other guard.
      EXPECT_EQ(anon.status, 401);
      EXPECT_EQ(errorOf(anon), "unauthorized");

      for (size_t i = 0; i < std::size(callers); ++i) {
        const Who& c = callers[i];
        SCOPED_TRACE(c.name);
        // The caller's own id goes into the user routes. For a service account that id comes from
        // a different table and can equal some person's id, so the Self guard must go by the kind
        // of caller and not by the number alone.
        Response w = send(row, "Bearer " + c.token, c.id, nullptr);
        // Any valid key must get past authentication, and no row may bring a handler down. Other
        // errors such as 400 or 404 are expected, because most identifiers name nothing.
        EXPECT_NE(w.status, 401) << w.body;
        EXPECT_NE(w.status, 500) << w.body;
        const bool admin = c.kind == Kind::Admin;
        switch (row.guard) {
          case Guard::Admin:
            if (admin) {
              EXPECT_NE(errorOf(w), "administrator access required");
            } else {
              EXPECT_EQ(w.status, 403);
              EXPECT_EQ(errorOf(w), "administrator access required");
            }
            break;
          // With operator mode on, plain, root and team-bot are refused and only gitops gets
          // through; with it off, nobody may see this refusal. Comparing two booleans checks both
          // directions at once.
          case Guard::Blocked:
            // Operator mode keeps every person out, administrators too, and
            // team-scoped accounts, which any owner could make.
            EXPECT_EQ(operatorRefusal(w), operatorMode && !isInstanceAccount[i]) << w.body;
            break;
          case Guard::Self:
            if (isAccount[i]) {
              EXPECT_EQ(w.status, 403);
              EXPECT_EQ(errorOf(w), "administrator access required");
            } else {
              EXPECT_NE(errorOf(w), "administrator access required");
            }
            break;
          case Guard::Human:
            if (isAccount[i]) {
              EXPECT_EQ(w.status, 403);
              EXPECT_EQ(errorOf(w), "this endpoint is for human accounts only");
            } else {
              EXPECT_NE(w.status, 403) << w.body;
            }
            break;
          // Only Auth rows arrive here, as Public and SSOOnly rows have already left the loop. The
          // second check covers people only, so a service account may still be told that
          // administrator access is required.
          default:
            EXPECT_FALSE(operatorRefusal(w)) << w.body;
            if (!isAccount[i]) {
              EXPECT_NE(errorOf(w), "administrator access required");
            }
        }
      }
    }
  }
}

// With single sign-on configured the device-login routes exist: starting and
// polling are public, a decision needs a cookie session (any key is refused);
// so do the team group-mapping routes.
TEST(NewRouterGuards, DeviceLoginAndGroupMappingRoutesOnlyWithSingleSignOn) {
  test::TestDB db;
  Config cfg;
  cfg.Oidc.Issuer = "https://idp.example.invalid";
  cfg.Oidc.ClientID = "mirvak";
  cfg.Oidc.SessionMaxAge = std::chrono::hours(12);
  Handler h = NewRouter(db.pool(), "test", notifyConfigFrom(cfg), cfg).handler;
  const int64_t user = db->queryRow(
                             "INSERT INTO users (username, email) VALUES ('p', 'p@example.com') "
                             "RETURNING id")
                           ->i64(0);
  const std::string key = randomToken();
  db->exec("INSERT INTO api_keys (user_id, key_hash, name) VALUES ($1, $2, 'k')", user, hashToken(key));
  const std::string saKey = randomToken();
  const int64_t sa = db->queryRow(
                           "INSERT INTO service_accounts (name, scope) VALUES ('bot', 'instance') "
                           "RETURNING id")
                         ->i64(0);
  db->exec("INSERT INTO service_account_keys (service_account_id, key_hash, name) VALUES ($1, $2, 'k')", sa,
           hashToken(saKey));

  // None of these patterns has a parameter, so the pattern doubles as the request target. The two
  // decisions carry a well-formed user_code, so that the 403 cannot be mistaken for a complaint
  // about the body.
  const RouteRow rows[] = {
      {"POST", "/api/oidc/device", Guard::Public},
      {"POST", "/api/oidc/device/token", Guard::Public},
      {"POST", "/api/oidc/device/approve", Guard::Auth, false, R"({"user_code":"BCDF-GHJK"})"},
      {"POST", "/api/oidc/device/deny", Guard::Auth, false, R"({"user_code":"BCDF-GHJK"})"},
  };
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.pattern);
    auto send = [&](const std::string& authorization) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
      Request r = makeRequest(row.method, row.pattern, row.body, headers);
      Response w = anonymous(h).send(r);
      EXPECT_EQ(r.pattern, row.pattern);
      return w;
    };
    Response anon = send("");
    if (row.guard == Guard::Public) {
      EXPECT_NE(anon.status, 401);
      EXPECT_NE(anon.status, 404);
      continue;
    }
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(errorOf(anon), "unauthorized");
    // A person's key and an instance-wide service account's key are both genuine, so they pass
    // authentication and get 403, not 401. What they lack is the cookie session.
    for (const std::string& k : {key, saKey}) {
      Response w = send("Bearer " + k);
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(errorOf(w), "sign in with the web UI to approve a device");
    }
  }
  // The team's group mapping exists with single sign-on too, behind authentication.
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(std::string(method) + " oidc-groups");
    // No team is created in this test, so team 1 does not exist. The 401 shows that authentication
    // answers before the team is looked up.
    Request r = makeRequest(method, "/api/teams/1/oidc-groups", "{}");
    Response w = anonymous(h).send(r);
    EXPECT_EQ(r.pattern, "/api/teams/{teamID}/oidc-groups");
    EXPECT_EQ(w.status, 401);
  }
}

// Health and version never touch the database.
TEST(NewRouterGuards, HealthAnswersWithTheDatabaseDown) {
  test::TestDB db;
  // The pool is opened on a real database and then closed, so the router holds a pool object it
  // cannot use. This differs from newRouter, where there is no pool at all.
  auto dead = db::Pool::create(db.dsn());
  dead->close();
  Config cfg;
  Handler h = NewRouter(dead, "v1", notifyConfigFrom(cfg), cfg).handler;
  Response health = anonymous(h).get("/healthz");
  EXPECT_EQ(health.statusOr200(), 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(anonymous(h).get("/api/version").body, "{\"version\":\"v1\"}\n");
}

// Routing as a client on the wire sees it: raw targets go through the
// server's own decoding before they are matched.
TEST(NewRouterOnTheWire, RawTargetsEncodedCharactersAndDoubleSlashes) {
  test::TestServer srv(newRouter());
  // The targets are sent as written and decoded by the server: %74 is "t", so /heal%74hz is
  // /healthz, while /api/version%2F turns into /api/version/ and matches nothing. A malformed
  // escape in the query, as in ?x=%zz, must not spoil a route that does not read it.
  struct Case {
    std::string method, target;
    int status;
    std::string contentType;
    std::string body;  // "" = don't care
  } cases[] = {
      {"GET", "/healthz", 200, "application/json", "{\"status\":\"ok\"}\n"},
      {"GET", "/heal%74hz", 200, "application/json", "{\"status\":\"ok\"}\n"},
      {"GET", "/api/version?x=%zz", 200, "application/json", "{\"version\":\"v9.9.9-test\"}\n"},
      {"GET", "/api//version", 404, "application/json", "{\"error\":\"not found\"}\n"},
      {"GET", "/api/version%2F", 404, "application/json", "{\"error\":\"not found\"}\n"},
      {"GET", "/api/nothing/here", 404, "application/json", "{\"error\":\"not found\"}\n"},
      {"DELETE", "/api/incidents", 404, "application/json", "{\"error\":\"not found\"}\n"},
      {"GET", "//healthz", 200, "text/html; charset=utf-8", ""},  // not a route: the console
      {"GET", "/js//app.js", 200, "text/javascript; charset=utf-8", ""},
      {"GET", "/js/%2e%2e/index.html", 200, "text/html; charset=utf-8", ""},
      {"GET", "/team.name", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/healthz", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = test::httpRequest(srv.port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Content-Type"), c.contentType);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  }

  auto brew = test::httpRequest(srv.port(), "BREW", "/healthz");
  EXPECT_EQ(brew.status, 405);
  EXPECT_EQ(brew.body, "");
  // The length is stated even for an empty answer, so a client can tell that the response is
  // complete without waiting for the connection to close.
  EXPECT_EQ(brew.headers.get("Content-Length"), "0");

  // HEAD carries the length of the page without the page.
  auto get = test::httpRequest(srv.port(), "GET", "/incidents/42");
  auto head = test::httpRequest(srv.port(), "HEAD", "/incidents/42");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.headers.get("ETag"), get.headers.get("ETag"));

  // The ETag was obtained from /incidents/42 but is sent with a request for /. A 304 therefore
  // also shows that both paths serve the same page.
  auto cached =
      test::httpRequest(srv.port(), "GET", "/", "", {{"If-None-Match", std::string(get.headers.get("ETag"))}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // The test connection is plain HTTP and the public URL is http, so the forwarded header alone
  // brings this answer about, and it has to survive the server's own header parsing.
  auto hsts = test::httpRequest(srv.port(), "GET", "/healthz", "", {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(hsts.headers.get("Strict-Transport-Security"), "max-age=15552000; includeSubDomains");
}

}  // namespace
}  // namespace mirvak
