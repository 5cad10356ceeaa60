/*
 * Carries out the client's commands: most parse their arguments, take the stored credentials and a
 * signed Api from signedIn(), call the server and print a table, a sentence or JSON. Options and
 * word counts are checked before credentials are loaded, so a wrong command line fails before any
 * request. Answers whose fields are needed go through objectOf or arrayOf, which turn an
 * unexpected shape into a CliError; the commands here return kOK or let such an error out. Login
 * runs the other way round: it asks the server which sign-in it offers, obtains credentials, saves
 * them, and then ends the session they replace.
 */
#include "cli/commands.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>

#include "cli/error.h"
#include "cli/output.h"
#include "cli/qr.h"
#include "cli/terminal.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/url.h"

namespace mirvak::cli {

namespace {

// A missing key and a value that is not a signed 64-bit integer both read as 0, so callers cannot
// tell 0 from absent.
int64_t intOf(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_int64()) return v->as_int64();
  return 0;
}

// By value: the answers are temporaries, a reference into one would dangle.
json::object objectOf(json::value v, const char* what) {
  if (!v.is_object()) throw CliError(kRefused, std::string("unexpected answer for ") + what);
  return std::move(v.as_object());
}

// Owns its argument and moves the array out, so the result outlives the answer it came from. An
// empty answer, which Api::call gives as null, is refused as well.
json::array arrayOf(json::value v, const char* what) {
  if (!v.is_array()) throw CliError(kRefused, std::string("unexpected answer for ") + what);
  return std::move(v.as_array());
}

void printJSON(const json::value& v) { std::cout << json::serialize(v) << "\n"; }

void printLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::cout << l << "\n";
}

std::string incidentPath(int64_t id, std::string_view tail = "") {
  return "/api/incidents/" + std::to_string(id) + std::string(tail);
}

std::string label(const json::object& inc) { return "#" + std::to_string(intOf(inc, "id")) + " " + text(inc, "title"); }

// Sleeps, woken early by a stop signal; false when one came.
bool pause(std::chrono::milliseconds d) {
  // Waits for a fixed end time rather than a fixed length: when a signal cuts the poll short
  // without setting stopSignal(), the loop sleeps only for what is left.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopSignal()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    ::poll(nullptr, 0, static_cast<int>(left.count()));
  }
  return false;
}

[[noreturn]] void interrupted() { throw CliError(kInterrupted, "interrupted"); }

// Ends the session of older credentials of the same server, quietly: a new
// sign-in must not leave a forgotten session behind.
void forgetOldSession(const std::optional<Credentials>& old, const std::string& server) {
  // An API key sign-in has an empty session and so nothing to end; a session on another server is
  // left alone.
  if (!old || old->session.empty() || old->server != server) return;
  try {
    // Five seconds instead of the default fifteen limits how long a server that does not answer
    // can hold up the end of a login.
    Api api(old->server, std::chrono::seconds(5));
    api.useCredentials(*old);
    api.send("POST", "/api/logout");
  } catch (const CliError&) {
  }
}

// Starts a device login, shows the link and the code, then polls until an answer is final: 202 and
// 429 with "slow_down" keep it waiting, 410 ends in kLoginFailed, and 200 brings the session
// cookie. It uses send because call would throw on 410 and 429 and hide the difference between 200
// and 202.
Credentials deviceLogin(Api& api, bool showQR) {
  HttpResponse res = api.send("POST", "/api/oidc/device");
  if (res.status != 200) {
    std::string msg = errorText(res);
    throw CliError(kRefused,
                   printable(msg.empty() ? "device login could not start (" + std::to_string(res.status) + ")" : msg));
  }
  json::value v;
  try {
    v = json::parse(res.body);
  } catch (const std::exception&) {
    throw CliError(kRefused, "unexpected answer to the device login");
  }
  const json::object start = objectOf(v, "the device login");
  const std::string deviceCode = text(start, "device_code");
  const std::string userCode = text(start, "user_code");
  const std::string link = text(start, "verification_url");
  // A missing, zero or negative interval becomes one second, which keeps the loop below from
  // polling without a pause.
  int64_t interval = std::max<int64_t>(1, intOf(start, "interval"));
  // Without a positive lifetime from the server the code is taken to last 600 seconds.
  const int64_t expiresIn = intOf(start, "expires_in") > 0 ? intOf(start, "expires_in") : 600;
  if (deviceCode.empty() || userCode.empty()) throw CliError(kRefused, "unexpected answer to the device login");

  const Style style = stdoutStyle();
  std::cout << "To sign in, open this link in a browser where you are signed in to mirvak:\n\n  "
            << paint(style, link, Tone::bold) << "\n\nand check that it shows the code  "
            << paint(style, userCode, Tone::bold) << "\n";
  // The QR code repeats the link, so leaving it out on output without colour or with --no-qr loses
  // nothing.
  if (showQR && style.color) {
    std::cout << "\n";
    for (const auto& l : qrLines(link)) std::cout << "  " << l << "\n";
  }
  // Rounds up to whole minutes: 90 seconds gives (90 + 59) / 60 = 2. std::endl flushes, so the
  // text is out before the wait starts.
  std::cout << "\nWaiting for approval (the code expires in " << (expiresIn + 59) / 60 << " minutes)..." << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn);
  const json::value body = json::object{{"device_code", deviceCode}};
  bool first = true;
  while (true) {
    // The first poll goes out at once and each later one waits first; pause returns false only for
    // a stop signal.
    if (!first && !pause(std::chrono::seconds(interval))) interrupted();
    first = false;
    // Tested after the pause, so a code that ran out during the wait is not sent again.
    if (std::chrono::steady_clock::now() >= deadline)
      throw CliError(kLoginFailed, "the sign-in code expired before it was approved: run mirvak login again");
    HttpResponse poll = api.send("POST", "/api/oidc/device/token", body);
    const std::string err = errorText(poll);
    if (poll.status == 202) continue;
    if (poll.status == 429 && err == "slow_down") {
      // Asked to slow down: wait longer from now on.
      interval += 5;
      // Retry-After can only lengthen the wait. From an interval of 5 the line above makes 10; a
      // header of 30 then raises it to 30, while 3 or 3600 leaves it at 10. The longer interval
      // holds for the later polls too.
      if (auto ra = poll.header("Retry-After"); ra)
        if (auto secs = parseInt64(*ra); secs && *secs > interval && *secs < 3600) interval = *secs;
      continue;
    }
    // Must come before the plain 410 test, which would report a refusal as an expired code.
    if (poll.status == 410 && err == "denied") throw CliError(kLoginFailed, "the sign-in was refused in the browser");
    if (poll.status == 410)
      throw CliError(kLoginFailed, "the sign-in code expired before it was approved: run mirvak login again");
    if (poll.status != 200)
      throw CliError(kRefused,
                     printable(err.empty() ? "device login failed (" + std::to_string(poll.status) + ")" : err));
    // The session arrives as a cookie, not in the body, and a 200 without it cannot be used.
    auto session = setCookieValue(poll, "mirvak_session");
    if (!session || session->empty()) throw CliError(kRefused, "the server approved the sign-in but sent no session");
    Credentials c;
    c.server = api.server();
    c.session = *session;
    // The name serves messages only, so a body that lacks it does not undo a sign-in that has
    // succeeded.
    try {
      c.username = text(json::parse(poll.body).at("user").as_object(), "username");
    } catch (const std::exception&) {
    }
    return c;
  }
}

// Reads a key and tries it on /api/me before returning, so cmdLogin never saves a key the server
// turned down. The caller's api stays signed with the key afterwards.
Credentials keyLogin(Api& api) {
  // Shown only when standard input is a terminal, so a script that pipes the key in does not get
  // the hint.
  if (::isatty(STDIN_FILENO))
    std::cerr << "This server signs in with a personal API key (create one in the console, under your account).\n";
  auto key = readSecret("API key: ");
  // Comes before the empty test, so that an interrupt at the prompt exits as kInterrupted and not
  // as a usage error.
  if (stopSignal()) interrupted();
  if (!key || trimSpace(*key).empty()) usage("mirvak login: no API key given");
  Credentials c;
  c.server = api.server();
  c.apiKey = std::string(trimSpace(*key));
  api.useCredentials(c);
  json::value me;
  try {
    me = api.call("GET", "/api/me");
  } catch (const CliError& e) {
    // The usual text for a 401 says to run mirvak login again, which is no help in the middle of a
    // login. Other failures pass on unchanged.
    if (e.code == kSignedOut) throw CliError(kSignedOut, "that API key was not accepted");
    throw;
  }
  try {
    c.username = text(me.at("user").as_object(), "username");
  } catch (const std::exception&) {
  }
  return c;
}

}  // namespace

int64_t teamNamed(Api& api, const std::string& name) {
  const json::array teams = arrayOf(api.call("GET", "/api/teams"), "the team list");
  // Two passes, so an exact name anywhere in the list beats an earlier one that differs in case:
  // with teams "ops" and "Ops", asking for "Ops" gives the second. In the second pass the first
  // match in the server's order wins.
  for (bool exact : {true, false}) {
    for (const auto& t : teams) {
      if (!t.is_object()) continue;
      const std::string n = text(t.as_object(), "name");
      if (exact ? n == name : toLower(n) == toLower(name)) return intOf(t.as_object(), "id");
    }
  }
  throw CliError(kRefused, "you are in no team called " + quote(name));
}

// Checks only that credentials are stored; whether the server still accepts them shows at the
// first request.
SignedIn signedIn() {
  auto creds = loadCredentials();
  if (!creds) throw CliError(kSignedOut, "not signed in: run mirvak login URL");
  SignedIn s{*creds, Api(creds->server)};
  s.api.useCredentials(*creds);
  return s;
}

// Makes two requests for each status and merges the answers. Each asks for one page of up to 500,
// and a failure in any of them fails the whole list.
json::array fetchIncidents(Api& api, const std::vector<std::string>& statuses, int64_t teamID) {
  std::vector<json::value> all;
  std::set<int64_t> seen;
  for (const std::string& status : statuses) {
    // The server lists snoozed and unsnoozed incidents apart.
    for (bool snoozed : {false, true}) {
      std::string path = "/api/incidents?limit=500";
      if (!status.empty()) path += "&status=" + queryEscape(status);
      if (snoozed) path += "&snoozed=true";
      if (teamID) path += "&team_id=" + std::to_string(teamID);
      const json::array page = arrayOf(api.call("GET", path), "the incident list");
      for (const auto& inc : page) {
        // An incident that changes state between two requests can appear in both answers; the
        // first copy is kept. Entries that are not objects are dropped here, which is why the sort
        // below and cmdIncidents can call as_object without a check.
        if (inc.is_object() && seen.insert(intOf(inc.as_object(), "id")).second) all.push_back(inc);
      }
    }
  }
  // A triggered_at that does not parse counts as 0 and so sinks towards the end. Equal times fall
  // back to the higher id, which keeps the order the same from run to run.
  std::sort(all.begin(), all.end(), [](const json::value& a, const json::value& b) {
    const auto ta = parseRFC3339(text(a.as_object(), "triggered_at")).value_or(0);
    const auto tb = parseRFC3339(text(b.as_object(), "triggered_at")).value_or(0);
    if (ta != tb) return ta > tb;
    return intOf(a.as_object(), "id") > intOf(b.as_object(), "id");
  });
  return json::array(all.begin(), all.end());
}

json::object acknowledge(Api& api, int64_t id) {
  return objectOf(api.call("POST", incidentPath(id, "/acknowledge")), "the acknowledgement");
}

json::object resolve(Api& api, int64_t id, const std::string& note) {
  // An empty note leaves the resolution field out, and the request then carries an empty object
  // instead of no body.
  std::optional<json::value> body;
  if (!note.empty()) body = json::object{{"resolution", note}};
  return objectOf(api.call("POST", incidentPath(id, "/resolve"), body ? body : json::value(json::object{})),
                  "the resolution");
}

// Settles the server first (the argument, else the one stored), then the way to sign in. The
// stored credentials are not touched until the new sign-in has succeeded, so a failed or
// interrupted login leaves the old one in place.
int cmdLogin(const Argv& argv) {
  Args a = parseArgs("login", argv, {}, {"--api-key", "--no-qr"}, 0, 1);
  std::optional<Credentials> old;
  try {
    old = loadCredentials();
  } catch (const CliError&) {
    // A damaged file is replaced by this sign-in.
  }
  std::string server;
  if (!a.words.empty()) {
    server = normalizeServerURL(a.words[0]);
  } else if (old) {
    server = old->server;
  } else {
    usage("mirvak login: which server? run mirvak login URL");
  }
  if (hasPrefix(server, "http://")) {
    const std::string host = server.substr(7, server.find_first_of(":/", 7) - 7);
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
      std::cerr << "mirvak: warning: " << server << " is plain http: the credentials travel unencrypted\n";
  }
  // Has to precede both kinds of login, whose waits look at stopSignal().
  catchStopSignals();
  Api api(server);
  json::value config;
  try {
    config = api.call("GET", "/api/auth/config");
  } catch (const CliError& e) {
    // Only a failure to reach the server keeps its own message; any other error on this path is
    // taken to mean that something else answers at the address.
    if (e.code == kUnreachable) throw;
    throw CliError(kRefused, server + " does not look like a mirvak server");
  }
  // Stays false when the field is missing or not a boolean, which leads to the key prompt.
  bool device = false;
  if (config.is_object())
    if (auto* d = config.as_object().if_contains("device_login"); d && d->is_bool()) device = d->as_bool();

  Credentials c = device && !a.has("--api-key") ? deviceLogin(api, !a.has("--no-qr")) : keyLogin(api);
  // Saved before the old session is ended: if the write throws, the old credentials still work.
  saveCredentials(c);
  forgetOldSession(old, server);
  std::cout << "Signed in to " << server << (c.username.empty() ? "" : " as " + c.username) << ".\n";
  return kOK;
}

int cmdLogout(const Argv& argv) {
  parseArgs("logout", argv, {}, {}, 0, 0);
  std::optional<Credentials> creds;
  try {
    creds = loadCredentials();
  } catch (const CliError&) {
    // What cannot be read names no session to end, so the file is removed without a request.
    removeCredentials();
    std::cout << "Removed the damaged credentials file.\n";
    return kOK;
  }
  if (!creds) {
    std::cout << "Not signed in.\n";
    return kOK;
  }
  std::string unreachable;
  // With an API key there is no session to end, and the server is not contacted.
  if (!creds->session.empty()) {
    Api api(creds->server);
    api.useCredentials(*creds);
    // The error is kept for later, because letting it out here would skip removeCredentials().
    // send throws only when no answer came, so a 401 for a session already expired does not stop
    // the logout.
    try {
      api.send("POST", "/api/logout");
    } catch (const CliError& e) {
      unreachable = e.what();
    }
  }
  removeCredentials();
  if (!unreachable.empty())
    throw CliError(kUnreachable,
                   "signed out here, but " + unreachable + ": the session stays valid on the server until it expires");
  std::cout << "Signed out of " << creds->server << ".\n";
  if (!creds->apiKey.empty()) std::cout << "The API key itself stays valid until you delete it in the console.\n";
  return kOK;
}

int cmdIncidents(const Argv& argv) {
  Args a = parseArgs("incidents", argv, {"--team", "--status"}, {"--all", "--json"}, 0, 0);
  std::vector<std::string> statuses = {""};
  if (auto s = a.value("--status")) {
    static const std::set<std::string> known = {"triggered", "acknowledged", "resolved"};
    if (!known.count(*s)) usage("mirvak incidents: --status is one of triggered, acknowledged, resolved");
    if (a.has("--all")) usage("mirvak incidents: --status and --all do not go together");
    statuses = {*s};
  } else if (a.has("--all")) {
    // Two statuses, each with and without snoozed, make four requests in fetchIncidents.
    statuses = {"", "resolved"};
  }
  SignedIn s = signedIn();
  const int64_t team = a.value("--team") ? teamNamed(s.api, *a.value("--team")) : 0;
  json::array list = fetchIncidents(s.api, statuses, team);
  if (a.has("--json")) {
    printJSON(list);
    return kOK;
  }
  if (list.empty()) {
    std::cout << (a.has("--all") || a.value("--status") ? "No incidents.\n" : "No open incidents.\n");
    return kOK;
  }
  // Read once, so the ages in all rows count from the same moment.
  const int64_t now = nowUnix();
  std::vector<Row> rows;
  for (const auto& inc : list) rows.push_back(incidentRow(inc.as_object(), now));
  printLines(renderTable(stdoutStyle(), incidentHeader(), rows));
  return kOK;
}

// "(100 of 65000 alerts shown)" under a list the server answered one page of.
void printShownOf(const Style& style, size_t shown, std::optional<int64_t> total, std::string_view what) {
  // Prints nothing when the total is unknown or no larger than what is shown.
  if (!total || *total <= static_cast<int64_t>(shown)) return;
  const std::string line =
      "(" + std::to_string(shown) + " of " + std::to_string(*total) + " " + std::string(what) + " shown)";
  std::cout << "  " << paint(style, line, Tone::dim) << "\n";
}

// Fetches the incident and then its timeline, both before any output, so a failed request leaves
// no half-printed page.
int cmdShow(const Argv& argv) {
  Args a = parseArgs("show", argv, {}, {"--json"}, 1, 1);
  const int64_t id = incidentID(a.words[0]);
  SignedIn s = signedIn();
  json::value incV = s.api.call("GET", incidentPath(id));
  // The first page of the timeline; the server says how many there are.
  const HttpResponse timelineRes = s.api.send("GET", incidentPath(id, "/timeline"));
  // Split into send and read because call returns the body alone, and the total is in a header.
  json::value timelineV = s.api.read(timelineRes);
  // A missing or unreadable header leaves the total unset, and the count line and timeline_total
  // are then left out.
  const std::optional<int64_t> eventsTotal = parseInt64(timelineRes.header("X-Total-Count").value_or(""));
  if (a.has("--json")) {
    json::object out{{"incident", incV}, {"timeline", timelineV}};
    if (eventsTotal) out["timeline_total"] = *eventsTotal;
    printJSON(out);
    return kOK;
  }
  const json::object inc = objectOf(incV, "the incident");
  const Style style = stdoutStyle();
  const int64_t now = nowUnix();
  Row head = incidentRow(inc, now);
  std::cout << paint(style, label(inc), Tone::bold) << "\n\n";
  // Skips empty values, so absent fields take no line. Names must not exceed 14 characters: the
  // padding is unsigned and would wrap to a huge length. The longest, "Snoozed until", has 13.
  auto field = [&](const std::string& name, const std::string& value, Tone tone = Tone::none) {
    if (value.empty()) return;
    std::cout << "  " << name << std::string(14 - name.size(), ' ') << paint(style, value, tone) << "\n";
  };
  // Relies on the second cell of incidentRow being the status; a change of column order there has
  // to be followed here.
  field("Status", head[1].text, head[1].tone);
  field("Severity", text(inc, "severity"));
  field("Team", text(inc, "team_name"));
  field("Triggered", when(text(inc, "triggered_at")) + " (" + age(text(inc, "triggered_at"), now) + " ago)");
  // A person's name is preferred, with the service account as the fallback.
  std::string ackBy = text(inc, "acknowledged_by");
  if (ackBy.empty()) ackBy = text(inc, "acknowledged_by_service_account");
  if (inc.contains("acknowledged_at"))
    field("Acknowledged", when(text(inc, "acknowledged_at")) + (ackBy.empty() ? "" : " by " + ackBy));
  field("Assigned to", text(inc, "assigned_to"));
  if (inc.contains("snoozed_until")) field("Snoozed until", when(text(inc, "snoozed_until")));
  if (inc.contains("resolved_at"))
    field("Resolved", when(text(inc, "resolved_at")) + " (" + text(inc, "resolution_source") + ")");
  // Builds "k=v, k=v"; a value that is not a string is shown as empty after the equals sign.
  std::string labels;
  if (auto* gl = inc.if_contains("group_labels"); gl && gl->is_object())
    for (const auto& [k, v] : gl->as_object())
      labels += (labels.empty() ? "" : ", ") + printable(k) + "=" + (v.is_string() ? printable(v.as_string()) : "");
  field("Labels", labels);

  if (auto* alerts = inc.if_contains("alerts"); alerts && alerts->is_array() && !alerts->as_array().empty()) {
    std::cout << "\n" << paint(style, "Alerts", Tone::bold) << "\n";
    std::vector<Row> rows;
    for (const auto& al : alerts->as_array()) {
      if (!al.is_object()) continue;
      const auto& o = al.as_object();
      const std::string st = text(o, "status");
      std::string summary;
      // The description is used only when there is no summary.
      if (auto* ann = o.if_contains("annotations"); ann && ann->is_object())
        for (const char* k : {"summary", "description"})
          if (summary.empty()) summary = text(ann->as_object(), k);
      rows.push_back({{st, st == "firing" ? Tone::red : Tone::green},
                      {text(o, "name"), Tone::none},
                      {age(text(o, "starts_at"), now), Tone::none},
                      {summary, Tone::none}});
    }
    for (const auto& l : renderTable(style, {"STATUS", "ALERT", "AGE", "SUMMARY"}, rows))
      std::cout << "  " << l << "\n";
    std::optional<int64_t> total;
    if (auto* t = inc.if_contains("alerts_total"); t && t->is_int64()) total = t->as_int64();
    printShownOf(style, rows.size(), total, "alerts");
  }

  const json::array events = arrayOf(timelineV, "the timeline");
  if (!events.empty()) {
    std::cout << "\n" << paint(style, "Timeline", Tone::bold) << "\n";
    std::vector<Row> rows;
    for (const auto& ev : events) {
      if (!ev.is_object()) continue;
      const auto& o = ev.as_object();
      std::string who = text(o, "actor_username");
      if (who.empty()) who = text(o, "actor_service_account_name");
      std::string detail = text(o, "detail");
      // User "ana" with detail "primary" gives "ana: primary"; without a detail it is just "ana".
      if (std::string user = text(o, "username"); !user.empty()) detail = user + (detail.empty() ? "" : ": " + detail);
      rows.push_back({{when(text(o, "created_at")), Tone::dim},
                      {text(o, "type"), Tone::none},
                      {who.empty() ? "-" : who, Tone::none},
                      {detail, Tone::none}});
    }
    for (const auto& l : renderTable(style, {"WHEN", "EVENT", "BY", "DETAIL"}, rows)) std::cout << "  " << l << "\n";
    printShownOf(style, rows.size(), eventsTotal, "events");
  }
  return kOK;
}

int cmdAck(const Argv& argv) {
  Args a = parseArgs("ack", argv, {}, {}, 1, 1);
  const int64_t id = incidentID(a.words[0]);
  SignedIn s = signedIn();
  json::object inc = acknowledge(s.api, id);
  const std::string by = text(inc, "acknowledged_by");
  // A different name in the answer means somebody else acknowledged first. When either name is
  // unknown this cannot be told, and the plain message is printed.
  if (!by.empty() && !s.creds.username.empty() && by != s.creds.username)
    std::cout << label(inc) << " was already acknowledged by " << by << ".\n";
  else std::cout << "Acknowledged " << label(inc) << ".\n";
  return kOK;
}

int cmdUnack(const Argv& argv) {
  Args a = parseArgs("unack", argv, {}, {}, 1, 1);
  const int64_t id = incidentID(a.words[0]);
  SignedIn s = signedIn();
  s.api.call("DELETE", incidentPath(id, "/acknowledge"));
  std::cout << "Cleared the acknowledgement of #" << id << ".\n";
  return kOK;
}

int cmdResolve(const Argv& argv) {
  Args a = parseArgs("resolve", argv, {"--note"}, {}, 1, 1);
  const int64_t id = incidentID(a.words[0]);
  SignedIn s = signedIn();
  json::object inc = resolve(s.api, id, a.value("--note").value_or(""));
  std::cout << "Resolved " << label(inc) << ".\n";
  return kOK;
}

int cmdSnooze(const Argv& argv) {
  Args a = parseArgs("snooze", argv, {}, {}, 2, 2);
  const int64_t id = incidentID(a.words[0]);
  SignedIn s = signedIn();
  // The duration goes out as typed and is left to the server to judge; the end time printed below
  // comes from its answer.
  json::value v = s.api.call("POST", incidentPath(id, "/snooze"), json::object{{"duration", a.words[1]}});
  const json::object inc = objectOf(v, "the snooze");
  std::cout << "Snoozed " << label(inc) << " until " << when(text(inc, "snoozed_until")) << ".\n";
  return kOK;
}

int cmdNote(const Argv& argv) {
  Args a = parseArgs("note", argv, {}, {}, 2, -1);
  const int64_t id = incidentID(a.words[0]);
  std::string content;
  // Joins the remaining words with single spaces, so quotes are optional: "note 12 disk full"
  // sends "disk full". A word such as "-v" needs "--" before it, or parseArgs refuses it as an
  // option.
  for (size_t i = 1; i < a.words.size(); ++i) content += (i > 1 ? " " : "") + a.words[i];
  if (trimSpace(content).empty()) usage("mirvak note: the note is empty");
  SignedIn s = signedIn();
  s.api.call("POST", incidentPath(id, "/notes"), json::object{{"content", content}});
  std::cout << "Added a note to #" << id << ".\n";
  return kOK;
}

int cmdOncall(const Argv& argv) {
  Args a = parseArgs("oncall", argv, {}, {"--json"}, 0, 0);
  SignedIn s = signedIn();
  json::value v = s.api.call("GET", "/api/schedule/current");
  if (a.has("--json")) {
    printJSON(v);
    return kOK;
  }
  const json::array entries = arrayOf(v, "the rota");
  if (entries.empty()) {
    std::cout << "Nobody is on call now in your teams.\n";
    return kOK;
  }
  // An empty stored username matches nobody, so entries without a name are not marked "(you)".
  const auto isMe = [&](const std::string& name) { return !s.creds.username.empty() && name == s.creds.username; };
  std::vector<Row> rows;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    const bool me = isMe(text(o, "username"));
    std::string next = "-";
    if (const auto* n = o.if_contains("next"); n && n->is_object()) {
      const std::string who = text(n->as_object(), "username");
      next = who + (isMe(who) ? " (you)" : "") + " from " + when(text(n->as_object(), "start"));
    }
    const std::string until = text(o, "until");
    rows.push_back({{text(o, "team_name"), Tone::none},
                    {text(o, "username") + (me ? " (you)" : ""), me ? Tone::bold : Tone::none},
                    {until.empty() ? "-" : when(until), Tone::none},
                    {next, Tone::none}});
  }
  printLines(renderTable(stdoutStyle(), {"TEAM", "ON CALL", "UNTIL", "NEXT"}, rows));
  return kOK;
}

// Makes one shifts request per team and fills the table rows and the JSON list side by side. The
// result is grouped by team and not sorted by time across teams.
int cmdShifts(const Argv& argv) {
  Args a = parseArgs("shifts", argv, {"--team"}, {"--json"}, 0, 0);
  SignedIn s = signedIn();
  std::vector<std::pair<int64_t, std::string>> teams;
  if (auto name = a.value("--team")) {
    teams.emplace_back(teamNamed(s.api, *name), *name);
  } else {
    for (const auto& t : arrayOf(s.api.call("GET", "/api/teams"), "the team list"))
      if (t.is_object()) teams.emplace_back(intOf(t.as_object(), "id"), text(t.as_object(), "name"));
  }
  // The server's default range: from now, two weeks.
  json::array all;
  std::vector<Row> rows;
  for (const auto& [id, name] : teams) {
    for (const auto& sh : arrayOf(s.api.call("GET", "/api/teams/" + std::to_string(id) + "/shifts"), "the shifts")) {
      if (!sh.is_object()) continue;
      json::object o = sh.as_object();
      const std::string who = text(o, "username");
      const bool me = !s.creds.username.empty() && who == s.creds.username;
      rows.push_back({{name, Tone::none},
                      {who + (me ? " (you)" : ""), me ? Tone::bold : Tone::none},
                      {when(text(o, "start")), Tone::none},
                      {when(text(o, "end")), Tone::none},
                      {text(o, "source"), Tone::dim}});
      // The merged list no longer shows which request a shift came from, so the team's id is
      // written into each one. This works on a copy that is then moved into the list, so the row
      // has to be built first.
      o["team_id"] = id;
      all.emplace_back(std::move(o));
    }
  }
  // Comes before the empty test, so that --json prints an empty array and not a sentence.
  if (a.has("--json")) {
    printJSON(all);
    return kOK;
  }
  if (rows.empty()) {
    std::cout << "Nobody is on call in the next two weeks.\n";
    return kOK;
  }
  printLines(renderTable(stdoutStyle(), {"TEAM", "ON CALL", "FROM", "UNTIL", "BY"}, rows));
  return kOK;
}

}  // namespace mirvak::cli
