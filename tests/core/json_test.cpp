/*
 * Pins down how JSON text is written and how single fields are read from a parsed body. The
 * encoding tests compare jsonEncode's output with exact expected text, and one parses it again to
 * show that the value survives. The decoding tests put a JsonIn over a json::value and call field;
 * several targets start with a value of their own, so that a skipped key, a decoded one and a
 * failed decode can be told apart. decodeField joins parsing, wrapping and reading for cases that
 * need just one key.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirvak {
namespace {

json::value parse(std::string_view s) { return json::parse(s); }

// Decodes key of the JSON text body into target.
template <class T>
void decodeField(std::string_view body, std::string_view key, T& target) {
  // The parsed value stays in a named local that outlives the JsonIn, so the read is sound whether
  // JsonIn copies the value or refers to it.
  json::value v = parse(body);
  JsonIn(v).field(key, target);
}

TEST(JsonEncode, StringsAreEscapedForHTMLAndScripts) {
  struct Case {
    // A std::string, because one input holds a zero byte where a C string would end. Its explicit
    // length 11 counts "nul", the zero byte, "bel" and four control characters.
    std::string in;
    // Malformed UTF-8 costs one replacement character per byte in these cases: ed a0 80 gives
    // three, the truncated e2 82 gives two.
    std::string want;
    // clang-format off
  } cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\rtab\t", R"("line\nfeed\rtab\t")"},
      {std::string("nul\0bel\a\b\f\x1f", 11), R"("nul\u0000bel\u0007\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},                                          // DEL is printable JSON
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},        // line and paragraph separators
      {"bad\xff", R"("bad\ufffd")"},                                  // invalid byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                              // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                    // surrogate half
      {"", R"("")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEncode(json::value(c.in)), c.want) << "input: " << c.in;
  }
  // Keys follow the same rules.
  EXPECT_EQ(jsonEncode(json::object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonEncode, NumbersArePlainDecimalsAndExactIntegers) {
  struct Case {
    // The C++ type picks the kind of number stored. 3.0 is a double and still prints as 3, while
    // the int64_t and uint64_t limits must keep every digit, which a double cannot do that far
    // beyond 2^53.
    json::value in;
    // Cases sit on both sides of the two switches to exponent form: 0.000001 is plain and
    // 0.0000001 becomes 1e-7, 1e20 is written out and 1e21 becomes 1e+21.
    std::string want;
  } cases[] = {
      {120.5, "120.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {-0.0, "-0"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {int64_t{0}, "0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      // No JSON spelling exists; the document stays valid.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEncode(c.in), c.want) << json::serialize(c.in);
  }
}

TEST(JsonEncode, ObjectsKeepInsertionOrderAndCompactLayout) {
  // The keys go in out of alphabetical order, so an encoder that sorted them would fail the
  // comparison.
  json::object o;
  o["zeta"] = 1;
  o["alpha"] = json::array{true, false, nullptr, "x", json::object{}};
  o["mid"] = json::array{};
  o["n"] = 1.25;
  EXPECT_EQ(jsonEncode(o), R"({"zeta":1,"alpha":[true,false,null,"x",{}],"mid":[],"n":1.25})");
  // What we write reads back to the same value.
  EXPECT_EQ(parse(jsonEncode(o)), json::value(o));
}

// Numbers are accepted by the kind the parser gave them, not by their value: 3.0 and 1e2 are
// whole, yet int64 refuses them. 9223372036854775808 is one past the int64 maximum and must be
// refused, not wrapped around.
TEST(JsonIn, ScalarFieldsDecodeOnlyFromTheirOwnType) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The type of target is deduced, so the int64_t{}, bool{} or std::string{} passed in selects the
  // decoder. An exception other than DecodeError is not caught here and fails the test.
  auto run = [](const std::string& body, auto target) {
    try {
      decodeField(body, "v", target);
      return true;
    } catch (const DecodeError&) {
      return false;
    }
  };
  // int64
  for (const auto& c : std::vector<Case>{{R"({"v":5})", true},
                                         {R"({"v":-9223372036854775808})", true},
                                         {R"({"v":9223372036854775807})", true},
                                         {R"({"v":9223372036854775808})", false},
                                         {R"({"v":3.0})", false},
                                         {R"({"v":1e2})", false},
                                         {R"({"v":2.5})", false},
                                         {R"({"v":"5"})", false},
                                         {R"({"v":true})", false},
                                         {R"({"v":[5]})", false}})
    EXPECT_EQ(run(c.body, int64_t{}), c.ok) << "int64 " << c.body;
  // int
  for (const auto& c : std::vector<Case>{
           {R"({"v":2147483647})", true}, {R"({"v":2147483648})", false}, {R"({"v":-2147483649})", false}})
    EXPECT_EQ(run(c.body, int{}), c.ok) << "int " << c.body;
  // bool
  for (const auto& c : std::vector<Case>{{R"({"v":false})", true}, {R"({"v":0})", false}, {R"({"v":"true"})", false}})
    EXPECT_EQ(run(c.body, bool{}), c.ok) << "bool " << c.body;
  // string
  for (const auto& c : std::vector<Case>{{R"({"v":"x"})", true}, {R"({"v":1})", false}, {R"({"v":{}})", false}})
    EXPECT_EQ(run(c.body, std::string{}), c.ok) << "string " << c.body;
  // double
  for (const auto& c : std::vector<Case>{{R"({"v":1})", true},
                                         {R"({"v":1.5})", true},
                                         {R"({"v":18446744073709551615})", true},
                                         {R"({"v":1e400})", false},
                                         {R"({"v":"1"})", false}})
    EXPECT_EQ(run(c.body, double{}), c.ok) << "double " << c.body;
}

TEST(JsonIn, AbsentNullAndUnknownKeysLeaveTargetsAlone) {
  json::value body = parse(R"({"name":null,"other":"x","n":7})");
  JsonIn in(body);
  std::string name = "kept";
  int64_t missing = 42;
  std::optional<int64_t> n, absent;
  // Starts with a value to show that a JSON null keeps it and does not reset the optional.
  std::optional<std::string> nullOpt = std::string("kept");
  in.field("name", name);
  in.field("missing", missing);
  in.field("n", n);
  in.field("absent", absent);
  in.field("name", nullOpt);
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(missing, 42);
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(absent);
  EXPECT_EQ(nullOpt, "kept");
  // has asks for the key, not for a usable value: "name" is there with a null and counts as
  // present.
  EXPECT_TRUE(in.has("name"));
  EXPECT_FALSE(in.has("missing"));

  // A null body decodes nothing; a non-object body is not a record.
  json::value null;
  JsonIn none(null);
  none.field("n", missing);
  EXPECT_EQ(missing, 42);
  json::value array = parse("[1]");
  // The shape is checked on construction, before a field is asked for.
  EXPECT_THROW(JsonIn{array}, DecodeError);
}

TEST(JsonIn, ListsAndMapsCheckEveryElement) {
  // The old entries show that a decode replaces the container: nothing is appended to strs or
  // ints, and labels must lose its key "old".
  std::vector<std::string> strs{"old"};
  std::vector<int64_t> ints{9};
  std::map<std::string, std::string> labels{{"old", "x"}};

  json::value body = parse(R"({"s":["a","b"],"i":[1,-2],"m":{"k":"v","z":"w"}})");
  JsonIn good(body);
  good.field("s", strs);
  good.field("i", ints);
  good.field("m", labels);
  EXPECT_EQ(strs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ints, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"k", "v"}, {"z", "w"}}));

  for (std::string body : {R"({"s":["a",1]})", R"({"s":"a"})"}) {
    // In the first body "a" is valid and 1 is not, so a decoder that wrote elements straight into
    // the target would already have changed it when it throws.
    std::vector<std::string> t{"keep"};
    EXPECT_THROW(decodeField(body, "s", t), DecodeError) << body;
    EXPECT_EQ(t, std::vector<std::string>{"keep"}) << "a failed decode leaves the target";
  }
  // An empty object does not pass for an empty list, and 2.5 is refused, not rounded.
  for (std::string body : {R"({"i":[1,2.5]})", R"({"i":["1"]})", R"({"i":{}})"}) {
    std::vector<int64_t> t;
    EXPECT_THROW(decodeField(body, "i", t), DecodeError) << body;
  }
  for (std::string body : {R"({"m":{"k":1}})", R"({"m":["k"]})"}) {
    std::map<std::string, std::string> t;
    EXPECT_THROW(decodeField(body, "m", t), DecodeError) << body;
  }
}

TEST(JsonIn, RawFieldKeepsTheValueAsSent) {
  json::value body = parse(R"({"raw":{"a":[1,2.5,"x"]},"nil":null})");
  JsonIn in(body);
  // The "unset" marker separates two outcomes: nil must change to null, absent must stay as it is.
  // For a json::value target null is a value to store, unlike for the typed targets above.
  json::value raw, nil = "unset", absent = "unset";
  in.field("raw", raw);
  in.field("nil", nil);
  in.field("absent", absent);
  EXPECT_EQ(raw, parse(R"({"a":[1,2.5,"x"]})"));
  EXPECT_TRUE(nil.is_null());
  EXPECT_EQ(absent, json::value("unset"));
}

}  // namespace
}  // namespace mirvak
