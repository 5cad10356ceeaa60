/*
 * Creates users in two ways: sign-up, through an invite or into a new team, and the bootstrap of
 * the first administrator. Both validate and hash before opening the transaction that writes their
 * rows. loadInvite checks an invite without reserving it, so handleSignup counts the use inside
 * its transaction and gives up there if the last one has gone. handleSignupInfo changes nothing
 * and tells the form what to offer.
 */
#include "identity/signup.h"

#include "core/error.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "settings/settings.h"

namespace mirvak::identity {

namespace {

// Passed to the limiter for each client address.
constexpr int kSignupLimit = 10;

}  // namespace

// A plain read that takes no lock: the invite can be used up or revoked right after it returns.
// Expiry is compared in whole seconds, so at 1000.7 an invite with expires_at 1000 is gone and one
// with 1001 still works.
std::optional<invite> loadInvite(db::querier& q, std::string_view token) {
  auto row = q.queryRow(
      "SELECT i.id, i.team_id, t.name, i.role FROM invites i JOIN teams t ON t.id = i.team_id "
      "WHERE i.token_hash = $1 AND i.revoked_at IS NULL "
      "AND i.expires_at > floor(extract(epoch FROM now()))::bigint AND i.uses < i.max_uses",
      hashToken(token));
  if (!row) return std::nullopt;
  invite inv;
  db::Cols c(*row);
  c.into(inv.id, inv.teamID, inv.teamName, inv.role);
  c.done();
  return inv;
}

// The invite fields appear when a token was sent. An unusable token still answers 200, with
// invite_valid false and no team name.
Handler handleSignupInfo(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    json::object out{{"mode", settings::storedSignupMode(*pool)}};
    // A server nobody has set up yet says so, for the sign-in page to say
    // how to make the first administrator.
    if (db::single<int64_t>(db::expectRow(pool->queryRow("SELECT count(*) FROM (SELECT 1 FROM users LIMIT 1) u"),
                                          "signup info: any user")) == 0)
      out["bootstrap"] = true;
    // The LIMIT 1 above stops the count at the first user found, so its result is 0 or 1 however
    // large the table is.
    const std::string token = r.query("invite");
    if (!token.empty()) {
      auto inv = loadInvite(*pool, token);
      out["invite_valid"] = inv.has_value();
      if (inv) out["invite_team"] = inv->teamName;
    }
    respond(w, 200, out);
  };
}

// Order matters here: origin and rate limit come before the body is decoded, the invite or sign-up
// mode is checked before the password is hashed, and the session starts after the commit.
Handler handleSignup(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter, std::string publicURL,
                     int64_t trustedProxies) {
  return [pool, limiter, publicURL, trustedProxies](Request& r, Response& w) {
    // Another site must not sign a browser up and in to an account it made.
    if (!crossOriginAllowed(r)) refuse(403, "cross-origin request rejected");
    // The prefix keeps sign-ups apart from other things counted for the same address in this
    // limiter.
    const std::string addrKey = "signup:" + clientAddr(r, trustedProxies);
    // Counted now and given back unless the invite turns out unusable.
    auto attempt = limiter->attempt({{addrKey, kSignupLimit}});
    if (!attempt) refuse(429, "too many sign-ups from this address");
    std::string username, email, password, inviteToken, teamName;
    decodeBody(r, [&](JsonIn& in) {
      in.field("username", username);
      in.field("email", email);
      in.field("password", password);
      in.field("invite", inviteToken);
      in.field("team_name", teamName);
    });
    // Username, email and team name are trimmed before the emptiness checks, so blanks count as
    // missing. The password is taken as typed.
    username = std::string(trimSpace(username));
    email = std::string(trimSpace(email));
    teamName = std::string(trimSpace(teamName));
    if (username.empty() || email.empty()) refuse(400, "username and email are required");
    validatePassword(password);

    std::optional<invite> inv;
    if (!inviteToken.empty()) {
      inv = loadInvite(*pool, inviteToken);
      if (!inv) {
        // Makes the attempt count for good, so trying out tokens uses up the address's allowance;
        // the other refusals here give it back.
        attempt->keep();
        refuse(403, "this invite link is not usable");
      }
    } else {
      // Without an invite the mode must be open and a new team is made, hence the name. With an
      // invite team_name is ignored.
      if (settings::storedSignupMode(*pool) != "open") refuse(403, "sign-up is invite-only on this server");
      if (teamName.empty()) refuse(400, "team_name is required");
    }

    // Hashed before the transaction opens, so no connection or row lock is held meanwhile.
    const std::string hash = hashPassword(password);
    int64_t userID = 0;
    // Declared outside the block because the answer needs it after the transaction is gone.
    std::optional<User> user;
    {
      db::Tx tx(*pool, r.cancel);
      userID = db::single<int64_t>(db::expectRow(
          conflictOnDuplicate("username or email already exists",
                              [&] {
                                return tx.queryRow(
                                    "INSERT INTO users (username, email, password_hash, invited_via) "
                                    "VALUES ($1, $2, $3, $4) RETURNING id",
                                    username, email, hash, inv ? std::optional<int64_t>(inv->id) : std::nullopt);
                              }),
          "sign-up: insert user"));
      // The defaults fit open sign-up, where the user owns the team just made; an invite replaces
      // both team and role.
      int64_t teamID = 0;
      std::string role = "owner";
      if (inv) {
        teamID = inv->teamID;
        role = inv->role;
      } else {
        teamID = db::single<int64_t>(db::expectRow(
            conflictOnDuplicate(
                "a team with that name already exists",
                [&] { return tx.queryRow("INSERT INTO teams (name) VALUES ($1) RETURNING id", teamName); }),
            "sign-up: insert team"));
      }
      // Written before the invite's use is counted. If that update matches no row, the refusal
      // rolls back the user and the membership as well.
      tx.exec("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, $3)", teamID, userID, role);
      // Conditional, so two sign-ups racing for the last use cannot both win.
      if (inv && tx.exec("UPDATE invites SET uses = uses + 1 WHERE id = $1 AND uses < max_uses", inv->id) == 0)
        refuse(403, "this invite link is not usable");
      // Read through the same transaction, which sees its own uncommitted insert.
      user = fetchUser(tx, userID);
      if (!user) throw BrokenInvariant("sign-up: read user: no row");
      tx.commit();
    }
    // Must follow the commit: it works through the pool, and another connection would not see the
    // user before then.
    startSession(w, r, *pool, userID, publicURL);
    respond(w, 201, meResponse(*user, true, false, false));
  };
}

// Works once, while the users table is empty. It creates an administrator together with an API
// key, and answers with the key's plain text.
Handler handleBootstrap(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    std::string username, email, password;
    decodeBody(r, [&](JsonIn& in) {
      in.field("username", username);
      in.field("email", email);
      in.field("password", password);
    });
    if (username.empty() || email.empty()) refuse(400, "username and email are required");
    // A password is optional here. Without one password_hash is NULL, and the API key in the
    // answer is what the new administrator holds.
    std::optional<std::string> hash;
    if (!password.empty()) {
      validatePassword(password);
      hash = hashPassword(password);
    }

    db::Tx tx(*pool, r.cancel);
    // Serialises concurrent bootstraps: exactly one sees an empty table.
    tx.exec("SELECT pg_advisory_xact_lock($1)", kBootstrapLockKey);
    // Counted after the lock is held. Counted earlier, two requests could both see 0; this way the
    // second waits, sees 1 and gets 403.
    if (db::single<int64_t>(db::expectRow(tx.queryRow("SELECT count(*) FROM users"), "bootstrap: count users")) > 0)
      refuse(403, "bootstrap already completed");
    const int64_t userID =
        db::single<int64_t>(db::expectRow(tx.queryRow("INSERT INTO users (username, email, password_hash, is_admin) "
                                                      "VALUES ($1, $2, $3, true) RETURNING id",
                                                      username, email, hash),
                                          "bootstrap: insert user"));
    // The table gets the digest, and the plain token lives in this variable until the answer.
    const std::string token = randomToken();
    db::Cols keyCols(db::expectRow(tx.queryRow("INSERT INTO api_keys (user_id, key_hash, name) "
                                               "VALUES ($1, $2, 'bootstrap') RETURNING id, created_at",
                                               userID, hashToken(token)),
                                   "bootstrap: insert key"));
    int64_t keyID = 0, keyCreatedAt = 0;
    keyCols.into(keyID, keyCreatedAt);
    keyCols.done();
    // Read before the commit: the key is shown only in this answer, so
    // nothing may fail between the commit and the answer.
    auto user = fetchUser(tx, userID);
    if (!user) throw BrokenInvariant("bootstrap: read user: no row");
    tx.commit();
    respond(w, 201,
            json::object{{"user", user->toJSON()},
                         {"api_key", json::object{{"id", keyID},
                                                  {"user_id", userID},
                                                  {"name", "bootstrap"},
                                                  {"created_at", rfc3339(keyCreatedAt)},
                                                  {"key", token}}}});
  };
}

}  // namespace mirvak::identity
