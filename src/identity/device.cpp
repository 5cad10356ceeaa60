#include "identity/device.h"

#include <cctype>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "core/url.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/user.h"

namespace mirvak::identity {

namespace {

constexpr size_t kUserCodeLength = 8;

std::string withHyphen(std::string_view eight) {
  return std::string(eight.substr(0, 4)) + "-" + std::string(eight.substr(4));
}

[[noreturn]] void gone(const char* code) { refuse(410, code); }

}  // namespace

std::string newUserCode() {
  const size_t n = kUserCodeAlphabet.size();
  // Bytes at or above the largest multiple of n are drawn again, so that
  // every character is equally likely.
  const unsigned limit = 256 - 256 % n;
  std::string code;
  while (code.size() < kUserCodeLength) {
    for (unsigned char b : randomBytes(16)) {
      if (b >= limit) continue;
      code += kUserCodeAlphabet[b % n];
      if (code.size() == kUserCodeLength) break;
    }
  }
  return withHyphen(code);
}

std::string normalizeUserCode(std::string_view text) {
  std::string kept;
  for (unsigned char c : text) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    const char upper = static_cast<char>(std::toupper(c));
    if (c >= 0x80 || kUserCodeAlphabet.find(upper) == std::string_view::npos) return "";
    kept += upper;
    if (kept.size() > kUserCodeLength) return "";
  }
  if (kept.size() != kUserCodeLength) return "";
  return withHyphen(kept);
}

Handler handleDeviceStart(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter, std::string publicBase,
                          int64_t trustedProxies, UserCodeSource makeUserCode) {
  return [pool, limiter, publicBase, trustedProxies, makeUserCode](Request& r, Response& w) {
    const std::string key = "device:" + clientAddr(r, trustedProxies);
    // Every start counts, not only failed ones: each one holds a row.
    limiter->count({key, kDeviceStartLimit});

    const std::string deviceCode = randomToken();
    const int64_t now = nowUnix();
    pool->exec("DELETE FROM device_logins WHERE expires_at < $1", now);
    std::string userCode;
    for (int attempt = 1;; ++attempt) {
      userCode = makeUserCode();
      // A user code that is taken is drawn again; nothing else is expected
      // to conflict, so any other failure propagates.
      const int64_t inserted = pool->exec(
          "INSERT INTO device_logins (device_hash, user_code, expires_at) VALUES ($1, $2, $3) "
          "ON CONFLICT (user_code) DO NOTHING",
          hashToken(deviceCode), userCode, now + kDeviceLoginLifetime);
      if (inserted == 1) break;
      if (attempt == kUserCodeAttempts) {
        logf("device login: start: no unused user code in {} attempts", kUserCodeAttempts);
        refuse(500, "internal error");
      }
    }

    respond(w, 200,
            json::object{{"device_code", deviceCode},
                         {"user_code", userCode},
                         {"verification_url", publicBase + "/device?code=" + queryEscape(userCode)},
                         {"interval", kDevicePollInterval},
                         {"expires_in", kDeviceLoginLifetime}});
  };
}

Handler handleDeviceToken(std::shared_ptr<db::Pool> pool, std::string publicURL, Duration sessionMaxAge) {
  return [pool, publicURL, sessionMaxAge](Request& r, Response& w) {
    std::string deviceCode;
    try {
      decodeBody(r, [&](JsonIn& in) { in.field("device_code", deviceCode); });
    } catch (const ApiError&) {
      refuse(400, "device_code is required");
    }
    if (deviceCode.empty()) refuse(400, "device_code is required");

    db::Tx tx(*pool, r.cancel);
    const int64_t now = nowUnix();
    const std::string hash = hashToken(deviceCode);
    // The row lock serialises polls of one code: an approval yields one session.
    auto row = tx.queryRow(
        "SELECT status, user_id, expires_at, last_polled_at FROM device_logins "
        "WHERE device_hash = $1 FOR UPDATE",
        hash);
    if (!row) gone("expired");
    std::string status;
    std::optional<int64_t> approvedFor;
    int64_t expiresAt = 0, lastPolledAt = 0;
    db::Cols c(*row);
    c.into(status, approvedFor, expiresAt, lastPolledAt);
    c.done();
    if (now >= expiresAt) gone("expired");

    if (status == "denied") {
      tx.exec("DELETE FROM device_logins WHERE device_hash = $1", hash);
      tx.commit();
      gone("denied");
    }
    if (status == "pending") {
      if (now - lastPolledAt < kDevicePollMinGap) {
        ApiError e(429, "slow_down");
        e.headers.emplace_back("Retry-After", std::to_string(kDevicePollInterval));
        throw e;
      }
      tx.exec("UPDATE device_logins SET last_polled_at = $2 WHERE device_hash = $1", hash, now);
      tx.commit();
      respond(w, 202, json::object{{"status", "pending"}});
      return;
    }

    // Approved: the device code is used up whatever follows.
    if (!approvedFor) throw BrokenInvariant("device login: approved for nobody");
    const int64_t userID = *approvedFor;
    tx.exec("DELETE FROM device_logins WHERE device_hash = $1", hash);
    auto who = tx.queryRow(
        "SELECT disabled_at IS NOT NULL, "
        "EXISTS (SELECT 1 FROM user_identities WHERE user_id = users.id) "
        "FROM users WHERE id = $1",
        userID);
    bool disabled = true, hasIdentity = false;
    if (who) {
      db::Cols u(*who);
      u.into(disabled, hasIdentity);
      u.done();
    }
    if (disabled) {
      tx.commit();
      gone("denied");
    }
    // The session is written in the same transaction as the deletion: if it
    // cannot be stored, the approval stays and the next poll tries again.
    const Duration cap = hasIdentity ? sessionMaxAge : Duration::zero();
    startSessionCapped(w, r, tx, userID, publicURL, cap);
    auto user = fetchUser(tx, userID);
    if (!user) throw BrokenInvariant("device login: read user: no row");
    tx.commit();
    respond(w, 200, meResponse(*user, false, false, hasIdentity));
  };
}

Handler handleDeviceDecision(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter,
                             std::string decision, int64_t trustedProxies) {
  return [pool, limiter, decision, trustedProxies](Request& r, Response& w) {
    // A browser session only: a leaked API key must not let a terminal in.
    auto me = userFromContext(r);
    if (!sessionFromContext(r) || !me) refuse(403, "sign in with the web UI to approve a device");
    std::string typed;
    decodeBody(r, [&](JsonIn& in) { in.field("user_code", typed); });
    const std::string code = normalizeUserCode(typed);
    if (code.empty()) refuse(400, "that is not a sign-in code");
    // A code that matches nothing counts as a guess: one right code denies
    // a stranger's terminal or lets one in.
    auto attempt = limiter->guess(callerGuessKeys("device-code", r, trustedProxies));
    // One conditional update: of an approval and a refusal racing on one
    // code, exactly one applies.
    const int64_t changed = pool->exec(
        "UPDATE device_logins SET status = $1, user_id = $2 "
        "WHERE user_code = $3 AND status = 'pending' AND expires_at > $4",
        decision, me->id, code, nowUnix());
    if (changed == 0) {
      attempt.keep();
      refuse(404, "that sign-in code is unknown, expired or already used");
    }
    noContent(w);
  };
}

}  // namespace mirvak::identity
