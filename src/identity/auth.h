#pragma once
// Password sign-in, browser sessions, the client address behind proxies, the
// password rules and the database-backed failure counter that throttles
// guessing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/duration.h"
#include "core/json.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/user.h"

namespace mirvak::identity {

inline constexpr std::string_view kSessionCookie = "mirvak_session";
// Lifetime of an uncapped session, renewed by use.
inline constexpr int64_t kSessionLifetime = 30 * 24 * 3600;
inline constexpr int64_t kThrottleWindow = 900;

// The client's address. When the connection's peer is a proxy (a loopback
// or private-range address) and trustedProxies > 0, it is taken from
// X-Forwarded-For, counting trustedProxies hops from the right; otherwise
// it is the peer itself, whatever the header says.
std::string clientAddr(const Request& r, int64_t trustedProxies);
// A loopback or private-range address (IPv4, IPv6, IPv4-mapped IPv6):
// where reverse proxies sit.
bool isProxyAddress(std::string_view host);

// The value of the first cookie called name, if the request carries one.
std::optional<std::string> requestCookie(const Request& r, std::string_view name);

// Refuses (400, with the rule's message) a password the rules do not allow.
void validatePassword(std::string_view password);
// bcrypt, cost 10. Throws on a failure of the random source or of crypt, and
// std::invalid_argument for a password crypt cannot take whole (NUL bytes).
std::string hashPassword(std::string_view password);
// Compares in constant time; false for anything that cannot match.
bool checkPassword(std::string_view password, const std::string& hash);
// Spends the time of one comparison against a fixed dummy hash, so that an
// unknown account answers as slowly as a known one. Always a failure.
void checkDummyPassword(std::string_view password);

// One throttled key and the count at which it refuses.
struct ThrottleKey {
  std::string key;
  int limit;
};

// Fixed-window counters shared by every instance through one table; the key
// prefix ("user:", "addr:", "signup:", "oidc:", "device:", "device-code:",
// "current-password:") keeps the families apart. An attempt is counted
// before its outcome is known and given back when it turns out not to be a
// failure, so that the check and the count are one step: attempts arriving
// together cannot all pass a check that none of them has counted yet.
class loginLimiter {
 public:
  class Attempt;

  explicit loginLimiter(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  // Counts one attempt on every key at once, unless one of them has reached
  // its limit within its live window: then nothing is counted and nullopt
  // comes back. A counter that cannot be read or written throws: an outage
  // must not open the door to unlimited guessing.
  std::optional<Attempt> attempt(std::vector<ThrottleKey> keys);
  // attempt(), refused as sign-in refuses guessing when a key is spent:
  // 429 "too many failed attempts, try again later", Retry-After 900.
  Attempt guess(std::vector<ThrottleKey> keys);
  // For events that count whatever their outcome (starting a sign-in):
  // counts one on the key, or, when it has reached its limit, refuses with
  // 429 "too many sign-in attempts, try again later", Retry-After 900.
  void count(const ThrottleKey& key);
  // Forgets the key's counter; a failure is logged (the counter expires on
  // its own).
  void clear(const std::string& key);

 private:
  std::shared_ptr<db::Pool> pool_;
};

// A counted attempt. Unless keep() marks it a failure, it is given back when
// it ends (a failure to give it back is logged; the count then expires with
// its window).
class loginLimiter::Attempt {
 public:
  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&&) = delete;
  ~Attempt();
  // The attempt failed: it stays counted.
  void keep() { taken_.clear(); }

 private:
  friend class loginLimiter;
  struct Taken {
    std::string key;
    int64_t windowStart;  // the window it was counted in
  };
  Attempt(std::shared_ptr<db::Pool> pool, std::vector<Taken> taken)
      : pool_(std::move(pool)), taken_(std::move(taken)) {}
  std::shared_ptr<db::Pool> pool_;
  std::vector<Taken> taken_;
};

// The keys that throttle a signed-in caller guessing a secret (a device
// code, the current password): family + ":session:" + the session id (for a
// request made with an API key, ":user:" + the person's id) at 10, and
// family + ":addr:" + the client address at 30, as sign-in counts a name
// and an address.
std::vector<ThrottleKey> callerGuessKeys(std::string_view family, const Request& r, int64_t trustedProxies);

// Creates the sessions row and sets the cookie; throws on failure (and then
// no cookie is set). cap <= 0 means uncapped.
void startSession(Response& w, const Request& r, db::querier& q, int64_t userID, std::string_view publicURL);
void startSessionCapped(Response& w, const Request& r, db::querier& q, int64_t userID, std::string_view publicURL,
                        Duration cap);

// {"user", "has_password", "onboarding_dismissed", "sso_linked"}: the answer
// of /api/me and of every successful sign-in.
json::object meResponse(const User& u, bool hasPassword, bool onboardingDismissed, bool ssoLinked);

// The account is linked to an identity of the single sign-on provider with
// this issuer ("" when single sign-on is off: then no account is). While it
// is, the account signs in only through the provider.
bool ssoLinked(db::querier& q, int64_t userID, const std::string& issuer);

// Sweeper steps: expired sessions, and counters whose window has ended.
void purgeSessions(db::querier& q);
void purgeRateLimits(db::querier& q);

// ssoIssuer: the configured single sign-on issuer, "" when there is none.
Handler handleLogin(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter, std::string publicURL,
                    int64_t trustedProxies, std::string ssoIssuer);
Handler handleLogout(std::shared_ptr<db::Pool> pool, std::string publicURL);
Handler handleMe(std::shared_ptr<db::Pool> pool, std::string ssoIssuer);
Handler handleAuthConfig(Config cfg);

}  // namespace mirvak::identity
