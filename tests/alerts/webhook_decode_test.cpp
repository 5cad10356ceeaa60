// The webhook body is decoded in one streaming pass, never holding the whole
// body's tree; it must decode exactly as a plain reading of the whole tree
// does (support/webhook_reference.h), payload for payload and refusal for
// refusal, whatever the body holds.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "alerts/intake.h"
#include "support/webhook_reference.h"

namespace mirvak::test {
namespace {

// The fingerprint goes into a label too, so either place tells which alert was decoded. Both
// arguments are pasted in without escaping and must hold no quotes or backslashes. The year-one
// end time is one that decodes to null.
std::string alertJSON(const std::string& fp, const std::string& status = "firing") {
  return R"({"status":")" + status + R"(","labels":{"alertname":"A","fp":")" + fp +
         R"("},"annotations":{"summary":"s"},"startsAt":"2026-03-01T10:00:00Z","endsAt":"0001-01-01T00:00:00Z",)"
         R"("generatorURL":"http://g/","fingerprint":")" +
         fp + R"("})";
}

// nested(2) is [[]]. The nesting cases count from the body inwards against a limit of 32: inside
// an alert the body object, the alerts array and the alert already take three levels, so
// nested(29) reaches 32 and passes while nested(30) is refused. Directly under the body only one
// level is taken, so nested(31) still passes.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The body of the largest storm: n alerts of one small shape.
std::string stormBody(size_t n, const std::string& last = "") {
  // stormBody(3, "null") writes large-0, large-1 and then null, so a refusal has to name alert 3.
  // With last left empty the third alert is large-2.
  std::string body = R"({"groupKey":"large","groupLabels":{"alertname":"Large"},"alerts":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    // The replacement goes in after the comma is written, so the array stays well formed when n is
    // greater than one.
    if (i + 1 == n && !last.empty()) {
      body += last;
      continue;
    }
    body +=
        R"({"status":"firing","labels":{"alertname":"Large"},"startsAt":"2026-03-01T10:00:00Z","fingerprint":"large-)";
    body += std::to_string(i) + "\"}";
  }
  return body + "]}";
}

// tooLarge stands for a server that stopped reading: the body may look complete, and the flag
// alone must cause the refusal.
Request bodyRequest(std::string body, bool tooLarge = false) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  r.bodyTooLarge = tooLarge;
  return r;
}

// want is the reference's whole outcome for a refusal ("refused ..."), and a
// piece of the described payload otherwise: it keeps each case honest about
// which way it goes.
struct decodeCase {
  const char* name;
  // Holds raw bytes, which may be invalid UTF-8 or not JSON at all.
  std::string body;
  std::string want;
  bool tooLarge = false;
};

// Runs one request through both decoders. The expected text is checked against the reference
// alone; the comparison after it carries that result over to the streaming decoder, so a case
// fails if either of them goes the wrong way.
void expectSameOutcome(const decodeCase& c) {
  SCOPED_TRACE(c.name);
  Request r = bodyRequest(c.body, c.tooLarge);
  auto [reference, streaming] = bothOutcomes(r);
  // A refusal must match in full, so the status, the message and the alert number are all fixed.
  // For an accepted body a piece of the payload is enough.
  if (c.want.rfind("refused", 0) == 0) EXPECT_EQ(reference, c.want);
  else EXPECT_NE(reference.find(c.want), std::string::npos) << reference.substr(0, 400);
  // Whole texts can be megabytes: compare, then show only the start.
  EXPECT_TRUE(reference == streaming) << "reference: " << reference.substr(0, 400)
                                      << "\nstreaming: " << streaming.substr(0, 400);
}

// Names no alert, even when one is the cause: a 7 in the alerts array gives this text, while a
// null there gives its position.
const std::string kInvalid = "refused 400: invalid payload";
// Alerts are numbered from one, so this is the element at index 1.
const std::string kAlert2Null = "refused 400: invalid payload: alert 2: must be an object, not null";
// The status is checked after the alerts have been decoded. A bad status in alert 1 therefore
// loses to a null or undecodable alert 2, as the cases on which refusal wins show.
const std::string kAlert1Status = R"(refused 400: invalid payload: alert 1: status must be "firing" or "resolved")";

// A streaming decoder meets an error before it knows whether it counts. A null alert in one alerts
// array is forgiven when a later alerts key replaces that array, yet a wrong groupKey or a syntax
// error further on must still win over it. The decoder therefore has to hold a refusal back until
// the body has been read, and the cases cover those orders. Content after the closing brace is not
// read, so garbage there changes nothing.
TEST(WebhookDecode, StreamingDecodesBodyShapesAsTheWholeTreeDoes) {
  // The three differ only in their fingerprint, so the expected piece shows which alerts array
  // survived. Of the times in the cases, 12:30:00.75 at +02:00 is 10:30 UTC, 1772361000 with the
  // fraction dropped, and 05:00 at +05:00 on the first day of year one is midnight UTC, which
  // becomes null.
  const std::string a = alertJSON("a"), b = alertJSON("b"), c = alertJSON("c");
  // clang-format off
  const std::vector<decodeCase> cases = {
      {"a full body", R"({"version":"4","status":"firing","groupKey":"g","groupLabels":{"x":"y"},"alerts":[)" + a +
                          "," + b + "]}",
       R"("fingerprint":"b")"},
      {"alerts before the other fields", R"({"alerts":[)" + a + R"(],"groupKey":"g","version":"4"})",
       R"("groupKey":"g")"},
      {"no alerts key", R"({"groupKey":"g"})", R"("alerts":[])"},
      {"empty alerts", R"({"alerts":[]})", R"("alerts":[])"},
      {"alerts null", R"({"alerts":null})", R"("alerts":[])"},
      {"alerts an object", R"({"alerts":{"status":"firing"}})", kInvalid},
      {"alerts a text", R"({"alerts":"x"})", kInvalid},
      {"alerts a number", R"({"alerts":7})", kInvalid},
      {"alerts a boolean", R"({"alerts":true})", kInvalid},
      {"an alert that is null", R"({"alerts":[)" + a + ",null," + b + "]}", kAlert2Null},
      {"alerts that are not objects", R"({"alerts":[7,"x",true,[]]})", kInvalid},
      {"an alert that is an array of alerts", R"({"alerts":[[)" + a + "]]}", kInvalid},
      {"an alert holding an alerts key", R"({"alerts":[{"alerts":[null],"status":"resolved"}]})",
       R"("status":"resolved")"},
      {"alerts nested in the group labels", R"({"groupLabels":{"alerts":[null]},"alerts":[]})", kInvalid},
      {"a label that is a number", R"({"alerts":[{"status":"firing","labels":{"n":1}}]})", kInvalid},
      {"a start that is not RFC 3339", R"({"alerts":[{"status":"firing","startsAt":"2026-03-01 10:00:00"}]})",
       kInvalid},
      {"an end in year one", R"({"alerts":[{"status":"resolved","endsAt":"0001-01-01T05:00:00+05:00"}]})",
       R"("endsAt":null)"},
      {"an end after year one", R"({"alerts":[{"status":"resolved","endsAt":"2026-03-01T12:30:00.75+02:00"}]})",
       R"("endsAt":1772361000)"},
      {"a status other than firing or resolved", R"({"alerts":[{"status":"pending"},)" + a + "]}", kAlert1Status},
      {"a NUL in a label", R"({"alerts":[{"status":"firing","labels":{"a":"x\u0000y"}}]})",
       "refused 400: invalid payload: alert 1: labels must not contain NUL characters"},
      {"a NUL in the group key", R"({"groupKey":"a\u0000","alerts":[{"status":"x"}]})",
       "refused 400: invalid payload: groupKey must not contain NUL characters"},
      {"escaped and non-ASCII text", R"({"groupKey":"\"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 ü","alerts":[)" + a + "]}",
       R"("groupKey":"\"q\"\\/\b\f\n\r\t)"},
      {"a lone surrogate escape", R"({"groupKey":"\ud800","alerts":[]})", kInvalid},
      {"invalid UTF-8", "{\"groupKey\":\"\xff\",\"alerts\":[]}", kInvalid},

      // Of duplicate keys the last one counts, in the body and in an alert.
      {"a null alert in an earlier alerts array",
       R"({"alerts":[null],"alerts":[)" + a + "]}", R"("fingerprint":"a")"},
      {"a bad alert in an earlier alerts array", R"({"alerts":[{"status":"firing","labels":7}],"alerts":[]})",
       R"("alerts":[])"},
      {"alerts replaced by later alerts", R"({"alerts":[)" + a + "," + b + R"(],"alerts":[)" + c + "]}",
       R"("alerts":[{"status":"firing","labels":{"alertname":"A","fp":"c"})"},
      {"alerts then null", R"({"alerts":[)" + a + R"(],"alerts":null})", R"("alerts":[])"},
      {"alerts then a number", R"({"alerts":[)" + a + R"(],"alerts":1})", kInvalid},
      {"a number then alerts", R"({"alerts":1,"alerts":[)" + b + "]}", R"("fingerprint":"b")"},
      {"alerts then an object then alerts",
       R"({"alerts":[null],"alerts":{"a":[null]},"alerts":[)" + c + "]}", R"("fingerprint":"c")"},
      {"two failing alerts arrays", R"({"alerts":[null],"alerts":[)" + a + R"(,null]})", kAlert2Null},
      {"a key spelled with escapes", R"({"\u0061lerts":[null],"al\u0065rts":[)" + a + "]}",
       R"("fingerprint":"a")"},
      {"escaped keys that only look alike", R"({"alerts":[],"alerts\u0000":[null],"\u0061lert":[null]})",
       R"("alerts":[])"},
      {"duplicate fields in an alert", R"({"alerts":[{"status":"nope","status":"resolved","fingerprint":"x"}]})",
       R"("status":"resolved")"},
      {"duplicate group keys", R"({"groupKey":1,"groupKey":"g2","alerts":[]})", R"("groupKey":"g2")"},

      // Which refusal wins: fields before alerts, the first failing alert,
      // then what the database would refuse; a syntax error before all.
      {"a bad group key after a null alert", R"({"alerts":[null],"groupKey":7})", kInvalid},
      {"bad group labels after a null alert", R"({"alerts":[null],"groupLabels":[]})", kInvalid},
      {"a null alert before an undecodable one", R"({"alerts":[)" + a + R"(,null,7]})", kAlert2Null},
      {"an undecodable alert before a null one", R"({"alerts":[)" + a + R"(,7,null]})", kInvalid},
      {"a bad status before an undecodable alert", R"({"alerts":[{"status":"x"},7]})", kInvalid},
      {"a bad status and a null alert", R"({"alerts":[{"status":"x"},null]})", kAlert2Null},
      {"a null alert and a syntax error later", R"({"alerts":[null],"groupKey":"g",})", kInvalid},
      {"a null alert in an unfinished body", R"({"alerts":[null],)", kInvalid},
      {"a null alert and a comment", R"({"alerts":[null]/* c */})", kInvalid},
      {"a trailing comma in the alerts", R"({"alerts":[)" + a + ",]}", kInvalid},

      // The body's top-level value and what follows it.
      {"an empty body", "", kInvalid},
      {"a blank body", " \t\r\n ", kInvalid},
      {"null", "null", R"("alerts":[])"},
      {"null among blanks", " \n null \n", R"("alerts":[])"},
      {"an array", "[]", kInvalid},
      {"an array of bodies", R"([{"alerts":[null]}])", kInvalid},
      {"a text", R"("alerts")", kInvalid},
      {"a number", "12", kInvalid},
      {"a fraction", "1.5e3 ", kInvalid},
      {"a cut number", "-", kInvalid},
      {"true", "true", kInvalid},
      {"content after the body", R"({"alerts":[)" + a + "]}garbage", R"("fingerprint":"a")"},
      {"a second body after the first", R"({"alerts":[]} {"alerts":[null]})", R"("alerts":[])"},
      {"null then garbage", "null x", R"("alerts":[])"},
      {"a body after null", "null {", R"("alerts":[])"},
      {"a bad alert then closing brackets", R"({"alerts":[{"status":"x"}]}]]])",
       R"(refused 400: invalid payload: alert 1: status must be "firing" or "resolved")"},

      // The parser's nesting limit counts the whole body.
      {"nesting at the limit in an alert", R"({"alerts":[{"status":"firing","x":)" + nested(29) + "}]}",
       R"("alerts":[{)"},
      {"nesting past the limit in an alert", R"({"alerts":[{"x":)" + nested(30) + "}]}", kInvalid},
      {"nesting past the limit in an alert array", R"({"alerts":[)" + nested(31) + "]}", kInvalid},
      {"nesting at the limit in the body", R"({"x":)" + nested(31) + R"(,"alerts":[]})", R"("alerts":[])"},
      {"nesting past the limit in the body", R"({"x":)" + nested(32) + "}", kInvalid},
      {"nesting past the limit after a null alert", R"({"alerts":[null],"x":)" + nested(32) + "}", kInvalid},

      // Text long enough to arrive in parts.
      {"a long label", R"({"alerts":[{"status":"firing","labels":{"k":")" + std::string(70000, 'v') + R"("}}]})",
       R"("labels":{"k":"vvvv)"},
      {"a long escaped label and key",
       R"({"alerts":[{"status":"firing","labels":{")" + std::string(5000, 'k') + R"(\n":")" +
           std::string(9000, 'v') + R"(\"\u00e9"}}]})",
       R"(kkkk\n":"vvvv)"},
      {"a long escaped top-level key before alerts",
       R"({")" + std::string(9000, 'k') + R"(\t":1,"alerts":[)" + a + "]}", R"("fingerprint":"a")"},
      {"a long escaped top-level key that begins with alerts",
       R"({"alerts":[)" + a + R"(],"alerts)" + std::string(9000, 'k') + R"(\t":[null]})", R"("fingerprint":"a")"},
      {"a long number", R"({"alerts":[],"n":)" + std::string(5000, '1') + "}", R"("alerts":[])"},
  };
  // clang-format on
  for (const auto& c : cases) expectSameOutcome(c);
}

// The limit applies to the bytes needed to finish the top-level value. What lies past it is
// harmless once that value is complete, and fatal when it is not.
TEST(WebhookDecode, StreamingKeepsTheSizeLimitsOfTheWholeTree) {
  const size_t limit = alerts::kWebhookBodyLimit;
  // A complete, valid body far below the limit, so the cases built on it depend on the flag or on
  // what follows it.
  const std::string small = R"({"alerts":[)" + alertJSON("a") + "]}";
  std::string exact = R"({"groupKey":")";
  // The right side is built before the append, while exact holds 13 bytes: 13 + (limit - 15) + 2
  // comes to exactly the limit.
  exact += std::string(limit - exact.size() - 2, 'k') + "\"}";
  // One byte added after the closing brace is accepted, since the value has already ended. One
  // more k inside the text pushes the closing brace past the limit, and the same length is
  // refused. The null alert past the limit likewise belongs to a second value and is not reached.
  const std::vector<decodeCase> cases = {
      {"a body the server stopped reading", small, kInvalid, /*tooLarge=*/true},
      {"a body that ends exactly at the limit", exact, R"("groupKey":"kkk)"},
      {"a body one byte over the limit", exact + "}", R"("groupKey":"kkk)"},
      {"a value that ends past the limit", exact.substr(0, exact.size() - 2) + "k\"}", kInvalid},
      {"a null alert past the limit", small + std::string(limit, ' ') + R"({"alerts":[null]})", R"("fingerprint":"a")"},
      {"blanks past the limit", std::string(limit + 1, ' '), kInvalid},
      {"a number cut by the limit", std::string(limit - 1, ' ') + "12", kInvalid},
      {"a number that ends at the limit", std::string(limit - 2, ' ') + "12", kInvalid},
      {"the largest storm", stormBody(74333), R"("fingerprint":"large-74332")"},
      {"the largest storm with its last alert null", stormBody(74333, "null"),
       "refused 400: invalid payload: alert 74333: must be an object, not null"},
  };
  // Fixes the arithmetic behind the count: one more alert of this shape would add 113 bytes with
  // its comma. If the shape in stormBody changes, 74333 has to be worked out again.
  ASSERT_EQ(stormBody(74333).size(), 8388586u);
  for (const auto& c : cases) expectSameOutcome(c);
}

// An alert without a fingerprint is known by a 64-bit FNV-1a digest of its
// labels sorted by name, each name and value followed by the byte 0xff.
TEST(WebhookDecode, AMissingFingerprintIsTheDigestOfTheSortedLabels) {
  // Wraps the fields of a single firing alert. The argument follows a comma, so it must hold at
  // least one field and must not begin with a comma.
  auto body = [](const std::string& alert) { return R"({"alerts":[{"status":"firing",)" + alert + "}]}"; };
  // An empty or null fingerprint counts as missing. For a=bc the digest runs over a, 0xff, bc,
  // 0xff and for ab=c over ab, 0xff, c, 0xff; without the separator both would hash abc. The byte
  // 0xff does not occur in valid UTF-8, so no label text can imitate it.
  const std::vector<decodeCase> cases = {
      {"labels in name order, no fingerprint",
       body(R"("labels":{"alertname":"HighLoad","instance":"db1","job":"node"})"),
       R"("fingerprint":"094fb52155b25f4f")"},
      {"the same labels in another order, an empty fingerprint",
       body(R"("labels":{"job":"node","instance":"db1","alertname":"HighLoad"},"fingerprint":"")"),
       R"("fingerprint":"094fb52155b25f4f")"},
      {"a fingerprint of null", body(R"("labels":{"b":"2","a":"1"},"fingerprint":null)"),
       R"("fingerprint":"1cc37fac8a64ae01")"},
      // The separator keeps names and values apart.
      {"a=bc", body(R"("labels":{"a":"bc"})"), R"("fingerprint":"a0a3542c19b900ab")"},
      {"ab=c", body(R"("labels":{"ab":"c"})"), R"("fingerprint":"20ba9b3025a8b421")"},
      // Nothing hashed: FNV-1a's offset basis.
      {"no labels", body(R"("startsAt":"2026-03-01T10:00:00Z")"), R"("fingerprint":"cbf29ce484222325")"},
      {"a sender's fingerprint is kept", body(R"("labels":{"a":"1"},"fingerprint":"f1")"), R"("fingerprint":"f1")"},
  };
  for (const auto& c : cases) expectSameOutcome(c);
  // Checks the digest function on its own, without a body around it, against a fixed value; a
  // changed algorithm would give known alerts new fingerprints.
  EXPECT_EQ(alerts::labelsFingerprint({{"alertname", "DiskFull"}, {"instance", "db1"}}), "353eae6a3b60c986");
}

// Every input the fuzzer has kept for the webhook body.
TEST(WebhookDecode, StreamingDecodesTheFuzzCorpusAsTheWholeTreeDoes) {
  // Built from the source directory set at compile time, so the test does not depend on where it
  // is run from.
  const std::filesystem::path dir = std::filesystem::path(MIRVAK_SOURCE_DIR) / "tests/fuzz/corpus/webhook_body";
  size_t files = 0;
  // A missing directory throws here and fails the test; it does not pass with nothing read.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are, which matters for inputs that are not text.
    std::ifstream in(e.path(), std::ios::binary);
    // Stream buffer iterators do not skip blanks, unlike reading with >>, so leading and trailing
    // whitespace reaches the decoders.
    Request r = bodyRequest(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    // No expected text exists for these inputs: the only demand is that both decoders agree,
    // whether they accept or refuse.
    auto [reference, streaming] = bothOutcomes(r);
    EXPECT_TRUE(reference == streaming) << e.path().filename() << "\nreference: " << reference.substr(0, 400)
                                        << "\nstreaming: " << streaming.substr(0, 400);
    ++files;
  }
  // Guards against a corpus that is nearly empty or has moved, where the loop would pass having
  // compared almost nothing.
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace mirvak::test
