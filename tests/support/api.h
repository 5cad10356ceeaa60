#pragma once
// Driving the API in-process: a request from a given caller to a handler or
// the whole router, and readers of what came back. Every in-process request
// of the tests goes through Client.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "http/request.h"
#include "identity/caller.h"
#include "support/seed.h"
#include "support/testdb.h"

namespace mirvak::test {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// The configuration the API tests run with.
Config testConfig(std::string publicURL = "https://pager.example.com");
// The server's router over the test database.
Handler testRouter(const TestDB& db, const Config& cfg = testConfig());
// The same over any pool (a closed one: the database is down).
Handler testRouter(std::shared_ptr<db::Pool> pool, const Config& cfg = testConfig());

// Credentials as request headers.
Header bearer(const std::string& key);
Header cookie(const std::string& sessionToken);

// The request a Client sends: path decoded, query split, from a peer in the
// documentation address range. Built by hand for a test that changes it
// before sending (Client::send(Request&)) or needs no handler at all.
Request makeRequest(const std::string& method, const std::string& target, const std::string& body = "",
                    const HeaderList& headers = {});

// Requests from one caller, run in-process on a handler or the router.
class Client {
 public:
  Client(Handler h, HeaderList headers, std::shared_ptr<const identity::Caller> caller = nullptr);

  Response send(const std::string& method, const std::string& target, const std::string& body = "",
                const HeaderList& extra = {}) const;
  Response get(const std::string& target, const HeaderList& extra = {}) const;
  Response post(const std::string& target, const std::string& body = "", const HeaderList& extra = {}) const;
  Response put(const std::string& target, const std::string& body = "", const HeaderList& extra = {}) const;
  Response patch(const std::string& target, const std::string& body = "", const HeaderList& extra = {}) const;
  Response del(const std::string& target, const HeaderList& extra = {}) const;
  // A request built by hand, with this caller's credentials added; r stays
  // readable afterwards (the pattern that matched, for one).
  Response send(Request& r) const;

  // The same caller, seen by the server as connecting from addr ("ip:port").
  Client from(std::string addr) const;

 private:
  Response run(Request& r) const;

  Handler h_;
  HeaderList headers_;
  std::shared_ptr<const identity::Caller> caller_;
  std::string peer_;
};

// A person or service account authenticating with its Bearer key.
Client as(const Handler& h, const seed::Keyed& who);
// Any credential header (bearer(), cookie()).
Client as(const Handler& h, const Header& credential);
// A caller already authenticated: for a handler run without the
// authentication guard in front of it.
Client as(const Handler& h, identity::Caller caller);
// No credential: each request brings the headers it is given.
Client anonymous(const Handler& h);

// Callers for a handler run without authentication in front of it.
identity::Caller personCaller(int64_t userID, const std::string& username, bool admin = false,
                              std::vector<identity::membership> memberships = {});
identity::Caller serviceCaller(int64_t id, const std::string& name, int64_t teamID = 0);

// The answer's JSON; its "error" text ("" when it has none or is no JSON).
json::value jsonOf(const Response& w);
std::string errorOf(const Response& w);
// The session token a Set-Cookie of the answer carries, if any.
std::optional<std::string> sessionCookieValue(const Headers& h);

}  // namespace mirvak::test
