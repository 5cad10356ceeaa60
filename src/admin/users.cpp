#include "admin/users.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/auth.h"
#include "identity/caller.h"
#include "identity/user.h"
#include "paging/test_page.h"

namespace mirvak::admin {

namespace {

constexpr int64_t kDay = 24 * 3600;

// The {id} of a user route, checked against the caller: the person named
// or an administrator.
int64_t selfOrAdminParam(const Request& r) {
  const int64_t id = idParam(r, "id", "invalid user id");
  identity::requireSelfOrAdmin(r, id);
  return id;
}

// Service accounts have no user in the request context, so they get a 403 here instead of an empty
// identity.
identity::User humanCaller(const Request& r) {
  auto me = identity::userFromContext(r);
  if (!me) refuse(403, "this endpoint is for human accounts only");
  return *me;
}

// Describes a key without its secret. Only handleCreateAPIKey adds that, to its own answer, so the
// listing cannot show it.
json::object apiKeyJSON(int64_t id, int64_t userID, const std::string& name, int64_t createdAt,
                        std::optional<int64_t> lastUsedAt, std::optional<int64_t> expiresAt) {
  json::object o;
  o["id"] = id;
  o["user_id"] = userID;
  o["name"] = name;
  o["created_at"] = rfc3339(createdAt);
  if (lastUsedAt) o["last_used_at"] = rfc3339(*lastUsedAt);
  if (expiresAt) o["expires_at"] = rfc3339(*expiresAt);
  return o;
}

identity::User loadUser(db::querier& q, int64_t id) {
  auto u = identity::fetchUser(q, id);
  if (!u) refuse(404, "user not found");
  return *u;
}

// The people whose test page is on its way: one each, kTestPagesAtOnce in
// all, so that a hanging push server ties up a few threads, not the server.
class TestPagesInFlight {
 public:
  // Held while one person's test page is sent.
  class Slot {
   public:
    Slot(TestPagesInFlight& set, int64_t userID) : set_(set), userID_(userID) {}
    ~Slot() {
      std::lock_guard g(set_.mu_);
      set_.people_.erase(userID_);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    TestPagesInFlight& set_;
    int64_t userID_;
  };

  // The person's slot; 429 when they have one on its way or all are taken.
  Slot enter(int64_t userID) {
    std::lock_guard g(mu_);
    if (people_.contains(userID)) busy("your previous test page is still on its way");
    if (static_cast<int>(people_.size()) >= kTestPagesAtOnce)
      busy("too many test pages on their way, try again shortly");
    people_.insert(userID);
    return Slot(*this, userID);
  }

 private:
  [[noreturn]] static void busy(std::string message) {
    ApiError e(429, std::move(message));
    e.headers.emplace_back("Retry-After", std::to_string(kTestPageTimeout.count()));
    throw e;
  }

  std::mutex mu_;
  std::unordered_set<int64_t> people_;
};

}  // namespace

Handler handleDismissOnboarding(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const bool dismissed = requiredFlag(r, "dismissed");
    const identity::User me = humanCaller(r);
    std::optional<int64_t> at;
    if (dismissed) at = nowUnix();
    pool->exec("UPDATE users SET onboarding_dismissed_at = $2 WHERE id = $1", me.id, at);
    noContent(w);
  };
}

Handler handleTestNotification(std::shared_ptr<db::Pool> pool, NotifyConfig nc,
                               std::shared_ptr<paging::ntfyTransport> transport) {
  auto inFlight = std::make_shared<TestPagesInFlight>();
  return [pool, nc, transport, inFlight](Request& r, Response& w) {
    if (nc.BaseURL.empty()) refuse(503, "this server has no ntfy configured, so it can send nothing");
    const identity::User me = humanCaller(r);
    auto row = pool->queryRow("SELECT ntfy_topic FROM users WHERE id = $1", me.id);
    const std::string topic = row ? db::single<std::optional<std::string>>(*row).value_or("") : "";
    if (topic.empty()) refuse(400, "set a notification topic first");
    const auto slot = inFlight->enter(me.id);

    // A rehearsal of a real page: the highest priority, and an Acknowledge
    // button when the server knows its own address for the button to reach.
    paging::ntfyMessage msg;
    msg.Topic = topic;
    msg.Title = "mirvak test";
    msg.Message = "If this arrived, your notifications work.";
    msg.Priority = kTestPagePriority;
    msg.Tags = {"white_check_mark"};
    std::optional<paging::IssuedTestPage> issued;
    if (!nc.PublicURL.empty()) {
      issued = paging::issueTestPage(*pool, me.id, nowUnix());
      msg.Message += " Press Acknowledge, as you would for a page.";
      msg.Actions.push_back(
          {"http", "Acknowledge", nc.publicBase() + "/api/notify/test-ack/" + issued->token, "POST", true});
    }
    try {
      paging::publish(*transport, nc, msg, r.cancel);
    } catch (const Failure& e) {
      if (issued) paging::dropTestPage(*pool, issued->id);
      // The server's own answer, never the message or the access token.
      refuse(502, std::string("ntfy rejected the test: ") + e.what());
    }
    // Still 204 as before: the rehearsal to wait for is named by Location.
    if (issued) w.headers.set("Location", "/api/me/notify/test/" + std::to_string(issued->id));
    noContent(w);
  };
}

Handler handleListUsers(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const bool admin = identity::callerIsAdmin(r);
    const auto me = identity::userFromContext(r);
    // Built once, on the first request, and reused. The column list comes from identity, as does
    // scanUser, so the two stay in step.
    static const std::string sql = fmt::format("SELECT {} FROM users ORDER BY id", identity::kUserColumns);
    json::array out;
    for (const auto& row : pool->query(sql)) {
      identity::User u = identity::scanUser(row);
      // Addresses and topics are private to their owner and administrators.
      if (!admin && !(me && me->id == u.id)) {
        u.email.clear();
        u.ntfyTopic.reset();
      }
      out.push_back(u.toJSON());
    }
    respond(w, 200, out);
  };
}

Handler handleSetNotifyTarget(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = selfOrAdminParam(r);
    std::string topic;
    decodeBody(r, [&](JsonIn& in) { in.field("ntfy_topic", topic); });
    // Stored trimmed: no push server takes a topic with blanks around it.
    std::optional<std::string> stored;
    if (auto t = trimSpace(topic); !t.empty()) stored = std::string(t);
    if (pool->exec("UPDATE users SET ntfy_topic = $2 WHERE id = $1", id, stored) == 0) refuse(404, "user not found");
    respond(w, 200, loadUser(*pool, id).toJSON());
  };
}

Handler handleSetPassword(std::shared_ptr<db::Pool> pool, std::shared_ptr<identity::loginLimiter> limiter,
                          int64_t trustedProxies, std::string ssoIssuer) {
  return [pool, limiter, trustedProxies, ssoIssuer](Request& r, Response& w) {
    const int64_t id = selfOrAdminParam(r);
    std::string password, current;
    decodeBody(r, [&](JsonIn& in) {
      in.field("password", password);
      in.field("current_password", current);
    });
    identity::validatePassword(password);
    auto row = pool->queryRow("SELECT password_hash FROM users WHERE id = $1", id);
    if (!row) refuse(404, "user not found");
    // Not even an administrator's reset: a password would let the account in
    // past the provider's groups.
    if (identity::ssoLinked(*pool, id, ssoIssuer)) refuse(403, "this account signs in through single sign-on");
    const auto me = identity::userFromContext(r);
    const auto stored = db::single<std::optional<std::string>>(*row);
    if (me && me->id == id && stored) {
      // A stolen session must not be a way to find out the password.
      auto attempt = limiter->guess(identity::callerGuessKeys("current-password", r, trustedProxies));
      if (!identity::checkPassword(current, *stored)) {
        attempt.keep();
        refuse(403, "current password is incorrect");
      }
    }
    const std::string hash = identity::hashPassword(password);

    // Every other session ends with the old password; the one making the
    // change stays signed in.
    const int64_t keep = identity::sessionFromContext(r).value_or(0);
    db::Tx tx(*pool, r.cancel);
    if (tx.exec("UPDATE users SET password_hash = $2 WHERE id = $1", id, hash) == 0) refuse(404, "user not found");
    tx.exec("DELETE FROM sessions WHERE user_id = $1 AND id <> $2", id, keep);
    tx.commit();
    noContent(w);
  };
}

Handler handleListAPIKeys(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = selfOrAdminParam(r);
    json::array out;
    for (const auto& row : pool->query("SELECT id, user_id, name, created_at, last_used_at, expires_at FROM api_keys "
                                       "WHERE user_id = $1 ORDER BY created_at DESC, id DESC",
                                       id)) {
      db::Cols c(row);
      const int64_t keyID = c.i64();
      const int64_t userID = c.i64();
      const std::string name = c.text();
      const int64_t createdAt = c.i64();
      const auto lastUsed = c.opt_i64();
      const auto expires = c.opt_i64();
      c.done();
      out.push_back(apiKeyJSON(keyID, userID, name, createdAt, lastUsed, expires));
    }
    respond(w, 200, out);
  };
}

Handler handleCreateAPIKey(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = selfOrAdminParam(r);
    std::string name;
    int64_t days = 0;
    decodeBody(r, [&](JsonIn& in) {
      in.field("name", name);
      in.field("expires_in_days", days);
    });
    if (name.empty()) refuse(400, "name is required");
    if (days < 0 || days > kMaxAPIKeyDays)
      refuse(400, fmt::format("expires_in_days must be 0 (never expires) or up to {}", kMaxAPIKeyDays));
    if (!pool->queryRow("SELECT 1 FROM users WHERE id = $1", id)) refuse(404, "user not found");

    const std::string key = randomToken();
    const int64_t now = nowUnix();
    std::optional<int64_t> expires;
    if (days > 0) expires = now + days * kDay;
    // The user was deleted between the check and the insert.
    auto row = refuseOnMissingReference(404, "user not found", [&] {
      return pool->queryRow(
          "INSERT INTO api_keys (user_id, key_hash, name, created_at, expires_at) "
          "VALUES ($1, $2, $3, $4, $5) RETURNING id",
          id, hashToken(key), name, now, expires);
    });
    json::object o = apiKeyJSON(db::single<int64_t>(db::expectRow(std::move(row), "insert api key")), id, name, now,
                                std::nullopt, expires);
    o["key"] = key;
    respond(w, 201, o);
  };
}

Handler handleDeleteAPIKey(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const int64_t id = selfOrAdminParam(r);
    const int64_t keyID = idParam(r, "keyID", "invalid key id");
    if (pool->exec("DELETE FROM api_keys WHERE id = $1 AND user_id = $2", keyID, id) == 0)
      refuse(404, "api key not found");
    noContent(w);
  };
}

}  // namespace mirvak::admin
