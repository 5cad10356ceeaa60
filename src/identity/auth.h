#pragma once
// Password sign-in, browser sessions, the client address behind proxies, the
// password rules and the database-backed failure counter that throttles
// guessing.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Fixed-window failure counters shared by every instance through one table;
// the key prefix ("user:", "addr:", "signup:", "oidc:", "device:") keeps
// the families apart.
class loginLimiter {
 public:
  explicit loginLimiter(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  // The key's live counter has reached limit. A counter that cannot be
  // read throws: an outage must not open the door to unlimited guessing.
  bool blocked(const std::string& key, int limit);
  // Counts one event on each key; a database failure throws, for the same
  // reason.
  void fail(std::initializer_list<std::string> keys);
  // Forgets the key's counter; a failure is logged (the counter expires on
  // its own).
  void clear(const std::string& key);

 private:
  std::shared_ptr<db::Pool> pool_;
};

// Creates the sessions row and sets the cookie; throws on failure (and then
// no cookie is set). cap <= 0 means uncapped.
void startSession(Response& w, const Request& r, db::querier& q, int64_t userID,
                  std::string_view publicURL);
void startSessionCapped(Response& w, const Request& r, db::querier& q, int64_t userID,
                        std::string_view publicURL, Duration cap);

// {"user", "has_password", "onboarding_dismissed"}: the answer of /api/me and
// of every successful sign-in.
json::object meResponse(const User& u, bool hasPassword, bool onboardingDismissed);

// Sweeper steps: expired sessions, and counters whose window has ended.
void purgeSessions(db::querier& q);
void purgeRateLimits(db::querier& q);

Handler handleLogin(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter,
                    std::string publicURL, int64_t trustedProxies);
Handler handleLogout(std::shared_ptr<db::Pool> pool, std::string publicURL);
Handler handleMe();
Handler handleAuthConfig(Config cfg);

}  // namespace mirvak::identity
