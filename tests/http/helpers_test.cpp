/*
 * Exercises the HTTP helpers directly on hand-built Request and Response values, with no server or
 * socket involved. The tests follow a request inward and its answer outward: header and query
 * lookup, body decoding under a byte limit, path parameters, then JSON answers and error answers.
 * Decoding reports failure through a returned optional message, while the path parameter readers
 * throw ApiError, so the two groups are checked differently. The tests of server errors also
 * capture the log, since what is logged and what the client sees must differ.
 */
#include "http/helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/log.h"
#include "db/error.h"
#include "http/error.h"
#include "support/log_capture.h"

namespace mirvak {
namespace {

using test::LogCapture;

Request withBody(std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/api/x";
  r.body = std::move(body);
  return r;
}

TEST(Headers, NamesCompareCaseInsensitively) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("x-multi", "1");
  h.add("X-Multi", "2");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.get("absent"), "");
  EXPECT_FALSE(h.find("absent"));
  // Both spellings land under one name, and their values come back in the order they were added.
  EXPECT_EQ(h.values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  // Unlike add, set replaces both earlier values, which is why a single entry is left once
  // Content-Type is removed below.
  h.set("X-Multi", "3");
  EXPECT_EQ(h.values("x-multi"), std::vector<std::string_view>{"3"});
  h.remove("CONTENT-type");
  EXPECT_FALSE(h.find("Content-Type"));
  EXPECT_EQ(h.all().size(), 1u);
}

TEST(RequestQuery, ParsesLikeAURLQuery) {
  // Here first is what query returns and all is what queryAll returns. A bare "flag" and an absent
  // name both give "" from query, so only hasQuery, expected true exactly when all is non-empty,
  // tells them apart. Pairs are split before escapes are decoded: "q=%2B%26%3D" stays one pair
  // with the value "+&=", where decoding first would cut it at the "&".
  struct Case {
    std::string raw;
    std::string name;
    std::string first;
    std::vector<std::string> all;
  } cases[] = {
      {"a=1&b=2", "b", "2", {"2"}},
      {"a=1&a=2&a=", "a", "1", {"1", "2", ""}},
      {"q=hello+world%21", "q", "hello world!", {"hello world!"}},
      {"q=%2B%26%3D", "q", "+&=", {"+&="}},
      {"na%6De=v", "name", "v", {"v"}},
      {"flag", "flag", "", {""}},
      {"&&x=1&", "x", "1", {"1"}},
      {"x=%zz&x=ok&x=%4", "x", "ok", {"ok"}},  // malformed escapes drop the pair
      {"bad%=1&x=2", "x", "2", {"2"}},
      {"a=b=c", "a", "b=c", {"b=c"}},
      {"", "a", "", {}},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.raw;
    EXPECT_EQ(r.query(c.name), c.first) << c.raw;
    EXPECT_EQ(r.queryAll(c.name), c.all) << c.raw;
    EXPECT_EQ(r.hasQuery(c.name), !c.all.empty()) << c.raw;
  }
}

TEST(Respond, WritesJSONWithFinalNewline) {
  Response w;
  respond(w, 201, json::object{{"note", "<b>&</b>"}, {"n", 120.5}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"note\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"n\":120.5}\n");

  Response e;
  respond(e, 404, errResp("not found"));
  EXPECT_EQ(e.body, "{\"error\":\"not found\"}\n");
}

TEST(ServerError, LogsPatternAndCauseButAnswersOnlyInternalError) {
  LogCapture logs;
  Request r;
  r.method = "POST";
  // The real path carries the integration key while the pattern holds only a placeholder, so
  // logging the pattern keeps the key out of the log.
  r.path = "/api/integrations/secretkey/alertmanager";
  r.pattern = "/api/integrations/{key}/alertmanager";
  Response w;
  serverError(w, r, std::runtime_error("insert alert: connection refused"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  auto lines = logs.lines();
  // This must be an ASSERT: the checks below index lines[0], which would be out of bounds if
  // nothing had been logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"POST\" \"/api/integrations/{key}/alertmanager\": insert alert: "
                          "connection refused"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("secretkey"), std::string::npos);

  // Without a pattern the path stands in, quoted.
  Request unmatched;
  unmatched.method = "GET";
  unmatched.path = "/x\"y";
  Response w2;
  serverError(w2, unmatched, "boom");
  // The quote inside the path is escaped in the log, so a path cannot appear to end its own quoted
  // field early.
  EXPECT_NE(logs.lines().back().find(R"("GET" "/x\"y": boom)"), std::string::npos);
}

TEST(ServerError, ARequestGivenUpOnIsNotAnInternalError) {
  LogCapture logs;
  std::stop_source gone;
  Request r;
  r.method = "GET";
  r.pattern = "/api/me";
  r.cancel = gone.get_token();
  // The token shares state with its source, so a stop requested after the token was stored in the
  // request is still visible through r.cancel.
  gone.request_stop();
  Response w;
  serverError(w, r, db::Error("canceled"));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"error\":\"service unavailable\"}\n");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("\"GET\" \"/api/me\": canceled"), std::string::npos) << logs.lines()[0];
}

// The limit counts bytes up to the end of the first value, not the whole body. {"n":5} is 7 bytes
// long: limit 7 accepts it even with three blanks after it, while limit 6 cuts off the closing
// brace and fails.
TEST(DecodeJSONLimit, ReadsOneValueWithinTheLimit) {
  struct Case {
    std::string name;
    std::string body;
    int64_t limit;
    bool ok;
    // Rows that fail leave this at its default, as it is compared only when ok is true.
    int64_t want = 0;  // the "n" field after a successful decode
  } cases[] = {
      {"object", R"({"n":5})", 100, true, 5},
      {"unknown keys ignored", R"({"x":[1,{}],"n":6})", 100, true, 6},
      {"trailing garbage ignored", R"({"n":7} this is not json)", 100, true, 7},
      {"second value ignored", R"({"n":8}{"n":9})", 100, true, 8},
      {"leading whitespace", " \n\t{\"n\":1}", 100, true, 1},
      {"value ends exactly at the limit", R"({"n":5})", 7, true, 5},
      {"value ends within limit, body longer", R"({"n":5}   )", 7, true, 5},
      {"value ends after the limit", R"({"n":5})", 6, false},
      {"negative limit counts as zero", R"({"n":5})", -1, false},
      {"zero limit", R"({})", 0, false},
      {"empty body", "", 100, false},
      {"blank body", "  \n ", 100, false},
      {"truncated", R"({"n":5)", 100, false},
      {"syntax error", R"({n:5})", 100, false},
      {"null fills nothing", "null", 100, true, 0},
      {"array is not an object", "[1]", 100, false},
      {"bare number is not an object", "12", 100, false},
      {"string where a number belongs", R"({"n":"5"})", 100, false},
      {"fraction where an integer belongs", R"({"n":5.5})", 100, false},
  };
  for (const auto& c : cases) {
    Request r = withBody(c.body);
    // Declared afresh for each row, so a number decoded by an earlier row cannot satisfy this one;
    // the "null" row relies on it staying 0.
    int64_t n = 0;
    auto err = decodeJSONLimit(
        r, [&](JsonIn& in) { in.field("n", n); }, c.limit);
    EXPECT_EQ(!err.has_value(), c.ok) << c.name << ": " << err.value_or("");
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.name;
    }
  }
}

TEST(DecodeJSONLimit, ReportsEOFAndTooLarge) {
  Request empty = withBody("");
  EXPECT_EQ(decodeJSON(empty, [](JsonIn&) {}), "EOF");

  Request flagged = withBody("{}");
  // The body "{}" would decode by itself, so the error can come only from the flag.
  flagged.bodyTooLarge = true;  // the server stopped reading it
  EXPECT_EQ(decodeJSON(flagged, [](JsonIn&) {}), "http: request body too large");

  // The body is 11 bytes, and the first 8 end inside the number, at {"n":123. The cut must be
  // reported as a size error, not as bad syntax.
  Request longer = withBody(R"({"n":12345})");
  EXPECT_EQ(decodeJSONLimit(
                longer, [](JsonIn&) {}, 8),
            "http: request body too large");

  // A bare number is complete only at the end of the input.
  json::value v;
  // With limit 2, "42" ends where the input does and is accepted. "421" under the same limit must
  // be refused, or its first two bytes would pass for the number 42.
  Request number = withBody("42");
  EXPECT_EQ(decodeJSONValueLimit(number, v, 2), std::nullopt);
  EXPECT_EQ(v, json::value(42));
  Request numberCut = withBody("421");
  EXPECT_EQ(decodeJSONValueLimit(numberCut, v, 2), "http: request body too large");
}

TEST(DecodeJSON, OneMebibyteIsTheDefaultLimit) {
  // {"s":"xxx…"} padded to exactly the limit, then one byte more.
  auto bodyOf = [](size_t total) {
    std::string b = R"({"s":")";
    // The opening {"s":" takes 6 bytes and the closing quote and brace 2, so the padding is total
    // - 8. A total below 8 would wrap around, as the sizes are unsigned.
    b.append(total - b.size() - 2, 'x');
    b += "\"}";
    return b;
  };
  Request exact = withBody(bodyOf(kDefaultBodyLimit));
  // Pins the default limit to 1048576 bytes, so changing the constant fails here even though the
  // bodies are sized from it.
  ASSERT_EQ(exact.body.size(), size_t{1} << 20);
  std::string s;
  EXPECT_EQ(decodeJSON(exact, [&](JsonIn& in) { in.field("s", s); }), std::nullopt);
  EXPECT_EQ(s.size(), kDefaultBodyLimit - 8);

  Request over = withBody(bodyOf(kDefaultBodyLimit + 1));
  EXPECT_TRUE(decodeJSON(over, [&](JsonIn& in) { in.field("s", s); }).has_value());
}

TEST(PathParams, TeamAndIntegerParameters) {
  // An empty want means the value must be refused. The two long numbers sit on either side of the
  // int64_t maximum, so overflow has to be an error and not a wrapped or clamped value.
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+3", 3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"4x", std::nullopt},
      {" 4", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    // The same text is stored under both names, so each row tests both readers.
    r.params = {{"teamID", c.value}, {"id", c.value}};
    if (c.want) {
      EXPECT_EQ(teamIDParam(r), *c.want) << c.value;
      EXPECT_EQ(idParam(r, "id", "invalid incident id"), *c.want) << c.value;
      continue;
    }
    // teamIDParam supplies its own message while idParam uses the one its caller passes, so each
    // reader is paired with the message it should throw.
    for (auto [read, message] :
         {std::pair<std::function<void()>, std::string>{[&] { teamIDParam(r); }, "invalid team id"},
          {[&] { idParam(r, "id", "invalid incident id"); }, "invalid incident id"}}) {
      try {
        read();
        // Reached only if the reader did not throw. The failure is non-fatal, so the remaining
        // readers and rows still run.
        ADD_FAILURE() << c.value << " was accepted";
      } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 400) << c.value;
        EXPECT_EQ(e.message, message) << c.value;
      }
    }
  }
}

}  // namespace
}  // namespace mirvak
