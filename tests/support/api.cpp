/*
 * Builds requests in memory and runs them straight through a Handler, so API tests need no socket.
 * A Client holds a handler plus the headers, ready-made caller and peer address to put on a
 * request; get, post and the other verbs go through send, which builds the request with
 * makeRequest, and run hands it to the handler and returns the filled Response. The readers at the
 * end pull JSON, error text or the session cookie out of that answer.
 */
#include "support/api.h"

#include <chrono>
#include <string_view>

#include "identity/auth.h"
#include "routes.h"

namespace mirvak::test {

namespace {

// Decodes %XX in either hex case: "a%2Fb" gives 2 * 16 + 15 = 47, a slash. An escape that is cut
// short or has a non-hex digit is copied as it stands, and "+" stays a plus.
std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

Config testConfig(std::string publicURL) {
  using namespace std::chrono_literals;
  Config cfg;
  cfg.Addr = ":8080";
  cfg.NotifyRepeat = 15min;
  cfg.StaleAfter = 6h;
  cfg.ArchiveAfter = 168h;
  cfg.PublicURL = std::move(publicURL);
  return cfg;
}

Handler testRouter(const TestDB& db, const Config& cfg) { return testRouter(db.pool(), cfg); }

Handler testRouter(std::shared_ptr<db::Pool> pool, const Config& cfg) {
  return NewRouter(std::move(pool), "test", notifyConfigFrom(cfg), cfg).handler;
}

Header bearer(const std::string& key) { return {"Authorization", "Bearer " + key}; }
Header cookie(const std::string& sessionToken) {
  return {"Cookie", std::string(identity::kSessionCookie) + "=" + sessionToken};
}

Request makeRequest(const std::string& method, const std::string& target, const std::string& body,
                    const HeaderList& headers) {
  Request r;
  r.method = method;
  r.target = target;
  std::string_view t = target;
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives path "/a?b" and rawQuery "x=1". The query itself is left encoded.
  size_t q = t.find('?');
  r.path = percentDecode(t.substr(0, q));
  if (r.path.empty()) r.path = "/";
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  r.body = body;
  // The documentation address range: what a test peer looks like.
  r.remoteAddr = "192.0.2.1:1234";
  return r;
}

Client::Client(Handler h, HeaderList headers, std::shared_ptr<const identity::Caller> caller)
    : h_(std::move(h)), headers_(std::move(headers)), caller_(std::move(caller)) {}

Response Client::send(const std::string& method, const std::string& target, const std::string& body,
                      const HeaderList& extra) const {
  HeaderList headers = headers_;
  headers.insert(headers.end(), extra.begin(), extra.end());
  Request r = makeRequest(method, target, body, headers);
  return run(r);
}

Response Client::send(Request& r) const {
  for (const auto& [k, v] : headers_) r.headers.add(k, v);
  return run(r);
}

Response Client::run(Request& r) const {
  // An address set by from() wins over the one already in the request; without one, r.remoteAddr
  // stays. A null caller_ likewise leaves r.caller untouched.
  if (!peer_.empty()) r.remoteAddr = peer_;
  if (caller_) r.caller = caller_;
  Response w;
  h_(r, w);
  return w;
}

Response Client::get(const std::string& target, const HeaderList& extra) const {
  return send("GET", target, "", extra);
}
Response Client::post(const std::string& target, const std::string& body, const HeaderList& extra) const {
  return send("POST", target, body, extra);
}
Response Client::put(const std::string& target, const std::string& body, const HeaderList& extra) const {
  return send("PUT", target, body, extra);
}
Response Client::patch(const std::string& target, const std::string& body, const HeaderList& extra) const {
  return send("PATCH", target, body, extra);
}
Response Client::del(const std::string& target, const HeaderList& extra) const {
  return send("DELETE", target, "", extra);
}

Client Client::from(std::string addr) const {
  Client c = *this;
  // Only the copy gets the address, so the original Client keeps sending from its old peer.
  c.peer_ = std::move(addr);
  return c;
}

Client as(const Handler& h, const seed::Keyed& who) { return Client(h, {bearer(who.key)}); }
Client as(const Handler& h, const Header& credential) { return Client(h, {credential}); }
Client as(const Handler& h, identity::Caller caller) {
  return Client(h, {}, std::make_shared<const identity::Caller>(std::move(caller)));
}
Client anonymous(const Handler& h) { return Client(h, {}); }

identity::Caller personCaller(int64_t userID, const std::string& username, bool admin,
                              std::vector<identity::membership> memberships) {
  identity::Caller c;
  identity::User u;
  u.id = userID;
  u.username = username;
  u.email = username + "@example.test";
  u.isAdmin = admin;
  c.user = u;
  c.memberships = std::move(memberships);
  return c;
}

identity::Caller serviceCaller(int64_t id, const std::string& name, int64_t teamID) {
  identity::Caller c;
  // A teamID of 0 stands for no team and gives "instance"; any other value gives "team".
  c.sa = identity::serviceAccountPrincipal{id, name, teamID ? "team" : "instance", teamID};
  return c;
}

// Lets the parse error out when the body is no JSON, where errorOf turns it into an empty string.
json::value jsonOf(const Response& w) { return json::parse(w.body); }

std::string errorOf(const Response& w) {
  try {
    auto v = json::parse(w.body);
    if (v.is_object() && v.as_object().contains("error") && v.at("error").is_string())
      return std::string(v.at("error").as_string());
  } catch (const std::exception&) {
    // Not JSON (an empty 500, a static page): no error text to compare.
  }
  return "";
}

// Takes the first Set-Cookie whose name matches and cuts it at the first semicolon, so attributes
// such as Path drop off; a value without attributes is taken whole. A cookie set to nothing gives
// an empty string, not nullopt.
std::optional<std::string> sessionCookieValue(const Headers& h) {
  const std::string prefix = std::string(identity::kSessionCookie) + "=";
  for (auto v : h.values("Set-Cookie")) {
    if (v.substr(0, prefix.size()) == prefix) {
      auto rest = v.substr(prefix.size());
      return std::string(rest.substr(0, rest.find(';')));
    }
  }
  return std::nullopt;
}

}  // namespace mirvak::test
