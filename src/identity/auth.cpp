#include "identity/auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <locale.h>
#include <openssl/crypto.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "db/periodic.h"
#include "http/error.h"
#include "http/helpers.h"
#include "http/middleware.h"
#include "identity/caller.h"

namespace mirvak::identity {

namespace {

// A base-2 logarithm: 10 means 1024 rounds, and each step up doubles the work of a login. The cost
// is written into every hash, so a change here affects new hashes while stored ones keep their
// own.
constexpr int kBcryptCost = 10;
constexpr size_t kPasswordMin = 10;
constexpr size_t kPasswordMax = 72;  // bcrypt ignores what follows
constexpr int kUserLimit = 10;
constexpr int kAddrLimit = 30;

// The host of "ip:port" or "[v6]:port"; the whole text when there is no
// port part to split off.
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(':', close + 2) == std::string_view::npos)
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

// The value goes in as it stands, so it must hold no semicolon or line break. A maxAge of 0 makes
// the browser drop the cookie at once, which logout uses. HttpOnly keeps page scripts from reading
// it.
std::string sessionCookie(std::string_view value, int64_t maxAge, bool secure) {
  std::string c = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kSessionCookie, value, maxAge);
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

// Runs crypt over the whole password with the given setting (a fresh salt
// or a stored hash); nullopt when crypt refuses.
std::optional<std::string> bcrypt(std::string_view password, const char* setting) {
  // crypt_rn needs a terminating NUL, which a string_view does not promise; this copy is wiped
  // before returning.
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), static_cast<int>(sizeof(crypt_data)));
  std::optional<std::string> result;
  // A refusal arrives as a null pointer or as a text starting with an asterisk, which no valid
  // hash has. The result is copied because out points into the work area wiped next.
  if (out && out[0] != '*') result = std::string(out);
  // The work area holds key material derived from the password.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return result;
}

// Lower case over the whole of Unicode (simple case mapping), so that every
// spelling of a name, not only an ASCII one, counts against one throttle key.
// Bytes that are not UTF-8 are kept as they are.
std::string lowerName(std::string_view s) {
  // Created once and kept for the life of the process. Where the system has no C.UTF-8 locale,
  // names go through toLower instead.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (!utf8) return toLower(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 has the form 110xxxxx and starts two bytes. A
    // stray continuation byte, or anything from 0xF8 up, gives 0.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; len > 1 && k < len; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 0;
        break;
      }
      // Each continuation byte adds six bits: for C3 89 the lead leaves 3, and (3 << 6) | 9 is
      // U+00C9. Its lower case U+00E9 is written below as C3 A9.
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Only one byte is copied, so decoding resumes right after it and a valid character behind a
    // broken one is still lowered.
    if (len == 0) {
      out += s[i++];
      continue;
    }
    const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // The output length follows the lowered character, not the input: the Kelvin sign U+212A takes
    // three bytes, its lower case k one. The index still advances by the input's length.
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += len;
  }
  return out;
}

// A fixed 21-character text whose hash is compared when there is no real one.
constexpr std::string_view kDummyPassword = "mirvak-timing-dummy!!";
// The flag guards the hash: it is written once inside call_once and only read afterwards, so
// readers need no lock.
std::once_flag gDummyOnce;
std::string gDummyHash;

}  // namespace

bool isProxyAddress(std::string_view host) {
  const std::string text(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;  // fc00::/7, unique local
  // ::ffff:a.b.c.d carries an IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, a + 12, v4, sizeof v4)) return isProxyAddress(v4);
  }
  return false;
}

std::string clientAddr(const Request& r, int64_t trustedProxies) {
  const std::string peer = hostOf(r.remoteAddr);
  // Only a proxy may speak for someone else: a client connecting directly
  // could otherwise name any address it likes.
  const int64_t n = isProxyAddress(peer) ? trustedProxies : 0;
  if (n > 0) {
    std::vector<std::string_view> addrs;
    // Repeated fields form one list in their order, so the entry added last, by the nearest proxy,
    // ends up at the back.
    for (std::string_view line : r.headers.values("X-Forwarded-For")) {
      while (true) {
        auto comma = line.find(',');
        std::string_view piece = trimSpace(line.substr(0, comma));
        if (!piece.empty()) addrs.push_back(piece);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
      }
    }
    if (!addrs.empty()) {
      // Each proxy appends the address it saw, so the n-th entry from the right is what the
      // outermost of n proxies recorded. With a, b, c and n = 2, idx is 1 and picks b. A list
      // shorter than n yields its first entry.
      int64_t idx = static_cast<int64_t>(addrs.size()) - n;
      return std::string(addrs[idx < 0 ? 0 : idx]);
    }
  }
  return peer;
}

std::optional<std::string> requestCookie(const Request& r, std::string_view name) {
  for (std::string_view line : r.headers.values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void validatePassword(std::string_view password) {
  if (password.size() < kPasswordMin) refuse(400, fmt::format("password must be at least {} characters", kPasswordMin));
  if (password.size() > kPasswordMax) refuse(400, fmt::format("password must be at most {} bytes", kPasswordMax));
  // crypt reads a C string: a NUL would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) refuse(400, "password must not contain NUL bytes");
}

std::string hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) throw std::invalid_argument("password must not contain NUL bytes");
  const std::string salt = randomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, salt.data(), static_cast<int>(salt.size()), setting, sizeof setting))
    throw Failure(fmt::format("bcrypt salt: {}", std::strerror(errno)));
  auto hash = bcrypt(password, setting);
  if (!hash) throw Failure("bcrypt: hashing failed");
  return *hash;
}

bool checkPassword(std::string_view password, const std::string& hash) {
  // No stored hash came from such a password; crypt would see a shorter one.
  if (password.find('\0') != std::string_view::npos || password.size() > kPasswordMax) return false;
  if (hash.empty()) return false;
  auto computed = bcrypt(password, hash.c_str());
  return computed && computed->size() == hash.size() && CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

// Spends the time of a real check, so that an unknown name does not answer noticeably faster than
// a wrong password. If hashing throws, call_once leaves the flag unset and the next call tries
// again.
void checkDummyPassword(std::string_view password) {
  try {
    std::call_once(gDummyOnce, [] { gDummyHash = hashPassword(kDummyPassword); });
  } catch (const std::exception& e) {
    logf("login: timing hash: {}", e.what());
    return;
  }
  (void)checkPassword(password, gDummyHash);
}

std::optional<loginLimiter::Attempt> loginLimiter::attempt(std::vector<ThrottleKey> keys) {
  // One order for every caller, so that two attempts on the same keys never
  // wait for each other's row locks in a circle.
  std::sort(keys.begin(), keys.end(), [](const ThrottleKey& a, const ThrottleKey& b) { return a.key < b.key; });
  const int64_t now = nowUnix();
  std::vector<Attempt::Taken> taken;
  // All keys or none: a refusal on the second must not leave the first counted.
  db::Tx tx(*pool_);
  for (const auto& k : keys) {
    // The upsert locks the key's row and judges its latest count, so
    // concurrent attempts are counted one after another, each against the
    // count the previous one left. An ended window starts over at 1.
    auto row = tx.queryRow(
        "INSERT INTO rate_limit_counters AS c (key, window_start, count) VALUES ($1, $2, 1) "
        "ON CONFLICT (key) DO UPDATE SET "
        "window_start = CASE WHEN c.window_start <= $3 THEN $2 ELSE c.window_start END, "
        "count = CASE WHEN c.window_start <= $3 THEN 1 ELSE c.count + 1 END "
        "WHERE c.window_start <= $3 OR c.count < $4 "
        "RETURNING window_start",
        k.key, now, now - kThrottleWindow, k.limit);
    if (!row) return std::nullopt;
    taken.push_back({k.key, db::single<int64_t>(*row)});
  }
  tx.commit();
  return Attempt(pool_, std::move(taken));
}

namespace {

// A spent key's answer: the client may try again once its window has ended.
[[noreturn]] void tooMany(std::string message) {
  ApiError e(429, std::move(message));
  e.headers.emplace_back("Retry-After", std::to_string(kThrottleWindow));
  throw e;
}

}  // namespace

loginLimiter::Attempt loginLimiter::guess(std::vector<ThrottleKey> keys) {
  auto a = attempt(std::move(keys));
  if (!a) tooMany("too many failed attempts, try again later");
  return std::move(*a);
}

void loginLimiter::count(const ThrottleKey& key) {
  auto a = attempt({key});
  if (!a) tooMany("too many sign-in attempts, try again later");
  a->keep();
}

loginLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : pool_(std::move(other.pool_)), taken_(std::move(other.taken_)) {
  other.taken_.clear();
}

loginLimiter::Attempt::~Attempt() {
  for (const auto& t : taken_) {
    try {
      // Only in the window it was counted in: a window that has started
      // over since holds none of it.
      pool_->exec("UPDATE rate_limit_counters SET count = count - 1 WHERE key = $1 AND window_start = $2 AND count > 0",
                  t.key, t.windowStart);
    } catch (const std::exception& e) {
      logf("rate limiter: give back {}: {}", quote(clip(t.key)), e.what());
    }
  }
}

std::vector<ThrottleKey> callerGuessKeys(std::string_view family, const Request& r, int64_t trustedProxies) {
  const std::string f(family);
  std::string who;
  if (auto session = sessionFromContext(r)) {
    who = f + ":session:" + std::to_string(*session);
  } else if (auto u = userFromContext(r)) {
    who = f + ":user:" + std::to_string(u->id);
  }
  std::vector<ThrottleKey> keys{{f + ":addr:" + clientAddr(r, trustedProxies), kAddrLimit}};
  if (!who.empty()) keys.push_back({who, kUserLimit});
  return keys;
}

// A Failure is only logged, because the password was already accepted and the counter runs out
// with its window anyway.
void loginLimiter::clear(const std::string& key) {
  try {
    pool_->exec("DELETE FROM rate_limit_counters WHERE key = $1", key);
  } catch (const Failure& e) {
    logf("rate limiter: clear {}: {}", quote(clip(key)), e.what());
  }
}

void startSession(Response& w, const Request& r, db::querier& q, int64_t userID, std::string_view publicURL) {
  startSessionCapped(w, r, q, userID, publicURL, Duration::zero());
}

void startSessionCapped(Response& w, const Request& r, db::querier& q, int64_t userID, std::string_view publicURL,
                        Duration cap) {
  const std::string token = randomToken();
  const int64_t now = nowUnix();
  int64_t lifetime = kSessionLifetime;
  std::optional<int64_t> maxExpires;
  if (cap > Duration::zero()) {
    int64_t capSeconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(cap).count());
    lifetime = std::min(lifetime, capSeconds);
    maxExpires = now + capSeconds;
  }
  q.exec(
      "INSERT INTO sessions (token_hash, user_id, created_at, last_seen_at, expires_at, "
      "max_expires_at, user_agent) VALUES ($1, $2, $3, $3, $4, $5, $6)",
      hashToken(token), userID, now, now + lifetime, maxExpires, std::string(r.headers.get("User-Agent")));
  w.headers.add("Set-Cookie", sessionCookie(token, lifetime, cookieSecure(r, publicURL)));
}

json::object meResponse(const User& u, bool hasPassword, bool onboardingDismissed, bool ssoLinked) {
  return json::object{{"user", u.toJSON()},
                      {"has_password", hasPassword},
                      {"onboarding_dismissed", onboardingDismissed},
                      {"sso_linked", ssoLinked}};
}

bool ssoLinked(db::querier& q, int64_t userID, const std::string& issuer) {
  if (issuer.empty()) return false;
  return q.queryRow("SELECT 1 FROM user_identities WHERE user_id = $1 AND issuer = $2", userID, issuer).has_value();
}

void purgeSessions(db::querier& q) {
  db::purgeRows(q, "DELETE FROM sessions WHERE expires_at < $1", nowUnix(), "expired session(s)", "sessions");
}

void purgeRateLimits(db::querier& q) {
  db::purgeRows(q, "DELETE FROM rate_limit_counters WHERE window_start <= $1", nowUnix() - kThrottleWindow,
                "expired rate limit counter(s)", "rate limit counters");
}

Handler handleLogin(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter, std::string publicURL,
                    int64_t trustedProxies, std::string ssoIssuer) {
  return [pool, limiter, publicURL, trustedProxies, ssoIssuer](Request& r, Response& w) {
    // Another site must not sign a browser in to an account of its choosing.
    if (!crossOriginAllowed(r)) refuse(403, "cross-origin request rejected");
    std::string username, password;
    decodeBody(r, [&](JsonIn& in) {
      in.field("username", username);
      in.field("password", password);
    });
    username = std::string(trimSpace(username));
    const std::string userKey = "user:" + lowerName(username);
    const std::string addrKey = "addr:" + clientAddr(r, trustedProxies);
    // Counted before the password is compared and given back when it
    // matches: a burst of guesses gets no more comparisons than the limits.
    auto attempt = limiter->guess({{userKey, kUserLimit}, {addrKey, kAddrLimit}});

    auto row = pool->queryRow("SELECT id, password_hash FROM users WHERE username = $1", username);
    int64_t userID = 0;
    std::optional<std::string> hash;
    if (row) {
      db::Cols c(*row);
      c.into(userID, hash);
      c.done();
    }
    bool ok = false;
    if (hash) {
      ok = checkPassword(password, *hash);
    } else {
      checkDummyPassword(password);
    }
    if (!ok) {
      attempt.keep();
      refuse(401, "invalid username or password");
    }

    // The provider decides who may use an account tied to it (its groups,
    // its administrator grant); a password must not go around that. Said
    // only to whoever knows the password.
    if (ssoLinked(*pool, userID, ssoIssuer)) refuse(403, "this account signs in through single sign-on");
    // The address counter is left to expire: one good password must not
    // wipe the record of guessing at other accounts.
    limiter->clear(userKey);
    auto user = fetchUser(*pool, userID);
    if (!user) throw Failure("read user: no such user");
    startSession(w, r, *pool, userID, publicURL);
    respond(w, 200, meResponse(*user, true, false, false));
  };
}

Handler handleLogout(std::shared_ptr<db::Pool> pool, std::string publicURL) {
  return [pool, publicURL](Request& r, Response& w) {
    if (!crossOriginAllowed(r)) refuse(403, "cross-origin request rejected");
    // The browser forgets the cookie whatever happens to the row.
    w.headers.add("Set-Cookie", sessionCookie("", 0, cookieSecure(r, publicURL)));
    // A row that could not be deleted would stay usable by a copy of the
    // cookie: the failure is answered (503), not hidden behind a 204.
    if (auto token = requestCookie(r, kSessionCookie); token && !token->empty())
      pool->exec("DELETE FROM sessions WHERE token_hash = $1", hashToken(*token));
    noContent(w);
  };
}

Handler handleMe(std::shared_ptr<db::Pool> pool, std::string ssoIssuer) {
  return [pool, ssoIssuer](Request& r, Response& w) {
    // Answered from what authentication read: this is hit on every console
    // load, and a second round trip would double its cost. Only with single
    // sign-on on is there a link to look up.
    const Caller& me = callerOf(r);
    if (!me.user) refuse(403, "this endpoint is for human accounts only");
    respond(w, 200,
            meResponse(*me.user, me.hasPassword, me.onboardingDismissed, ssoLinked(*pool, me.user->id, ssoIssuer)));
  };
}

// The answer is built once, when the handler is made, and copied into the closure, so requests do
// no configuration work and later changes to the configuration do not show. The provider name
// appears only when OIDC is enabled and the name is not empty.
Handler handleAuthConfig(Config cfg) {
  json::object oidc{{"enabled", cfg.Oidc.Enabled()}};
  if (cfg.Oidc.Enabled() && !cfg.Oidc.Name.empty()) oidc["name"] = cfg.Oidc.Name;
  const json::value answer = json::object{{"password_login", !cfg.DisablePasswordLogin},
                                          {"oidc", std::move(oidc)},
                                          {"device_login", cfg.Oidc.Enabled()},
                                          {"operator_mode", cfg.OperatorMode}};
  return [answer](Request&, Response& w) { respond(w, 200, answer); };
}

}  // namespace mirvak::identity
