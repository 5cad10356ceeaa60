#include "support/api.h"

#include <chrono>

#include "identity/auth.h"
#include "routes.h"
#include "support/http_client.h"

namespace mirvak::test {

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

Client::Client(Handler h, HeaderList headers, std::shared_ptr<const identity::Caller> caller)
    : h_(std::move(h)), headers_(std::move(headers)), caller_(std::move(caller)) {}

Response Client::send(const std::string& method, const std::string& target,
                      const std::string& body, const HeaderList& extra) const {
  HeaderList headers = headers_;
  headers.insert(headers.end(), extra.begin(), extra.end());
  Request r = makeRequest(method, target, body, headers);
  if (!peer_.empty()) r.remoteAddr = peer_;
  r.caller = caller_;
  Response w;
  h_(r, w);
  return w;
}

Response Client::get(const std::string& target, const HeaderList& extra) const {
  return send("GET", target, "", extra);
}
Response Client::post(const std::string& target, const std::string& body,
                      const HeaderList& extra) const {
  return send("POST", target, body, extra);
}
Response Client::put(const std::string& target, const std::string& body,
                     const HeaderList& extra) const {
  return send("PUT", target, body, extra);
}
Response Client::patch(const std::string& target, const std::string& body,
                       const HeaderList& extra) const {
  return send("PATCH", target, body, extra);
}
Response Client::del(const std::string& target, const HeaderList& extra) const {
  return send("DELETE", target, "", extra);
}

Client Client::from(std::string addr) const {
  Client c = *this;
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
  c.sa = identity::serviceAccountPrincipal{id, name, teamID ? "team" : "instance", teamID};
  return c;
}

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
