#include "identity/signup.h"

#include <exception>
#include <stdexcept>

#include "admin/settings.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/helpers.h"

namespace mirvak::identity {

namespace {

constexpr int kSignupLimit = 10;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<invite> loadInvite(db::querier& q, std::string_view token) {
  auto row = q.queryRow(
      "SELECT i.id, i.team_id, t.name, i.role FROM invites i JOIN teams t ON t.id = i.team_id "
      "WHERE i.token_hash = $1 AND i.revoked_at IS NULL "
      "AND i.expires_at > floor(extract(epoch FROM now()))::bigint AND i.uses < i.max_uses",
      hashToken(token));
  if (!row) return std::nullopt;
  return invite{row->i64(0), row->i64(1), row->text(2), row->text(3)};
}

Handler handleSignupInfo(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    json::object out{{"mode", admin::signupMode(*pool)}};
    const std::string token = r.query("invite");
    if (!token.empty()) {
      std::optional<invite> inv;
      try {
        inv = loadInvite(*pool, token);
      } catch (const std::exception&) {
        inv.reset();  // the form only needs to know it cannot be used
      }
      out["invite_valid"] = inv.has_value();
      if (inv) out["invite_team"] = inv->teamName;
    }
    respond(w, 200, out);
  };
}

Handler handleSignup(std::shared_ptr<db::Pool> pool, std::shared_ptr<loginLimiter> limiter,
                     std::string publicURL) {
  return [pool, limiter, publicURL](Request& r, Response& w) {
    const std::string addrKey = "signup:" + clientAddr(r);
    if (limiter->blocked(addrKey, kSignupLimit)) {
      respond(w, 429, errResp("too many sign-ups from this address"));
      return;
    }
    std::string username, email, password, inviteToken, teamName;
    if (decodeJSON(r, [&](JsonIn& in) {
          in.field("username", username);
          in.field("email", email);
          in.field("password", password);
          in.field("invite", inviteToken);
          in.field("team_name", teamName);
        })) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    // The database cannot store a NUL: refuse it here rather than fail later.
    if (hasNul(username) || hasNul(email) || hasNul(teamName)) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    username = std::string(trimSpace(username));
    email = std::string(trimSpace(email));
    teamName = std::string(trimSpace(teamName));
    if (username.empty() || email.empty()) {
      respond(w, 400, errResp("username and email are required"));
      return;
    }
    if (auto msg = validatePassword(password); !msg.empty()) {
      respond(w, 400, errResp(msg));
      return;
    }
    const std::string mode = admin::signupMode(*pool);

    std::optional<invite> inv;
    if (!inviteToken.empty()) {
      try {
        inv = loadInvite(*pool, inviteToken);
      } catch (const std::exception&) {
        inv.reset();
      }
      if (!inv) {
        limiter->fail({addrKey});
        respond(w, 403, errResp("this invite link is not usable"));
        return;
      }
    } else {
      if (mode != "open") {
        respond(w, 403, errResp("sign-up is invite-only on this server"));
        return;
      }
      if (teamName.empty()) {
        respond(w, 400, errResp("team_name is required"));
        return;
      }
    }

    try {
      const std::string hash = hashPassword(password);
      int64_t userID = 0;
      {
        db::Tx tx(*pool, r.cancel);
        try {
          userID = tx.queryRow(
                         "INSERT INTO users (username, email, password_hash, invited_via) "
                         "VALUES ($1, $2, $3, $4) RETURNING id",
                         username, email, hash,
                         inv ? std::optional<int64_t>(inv->id) : std::nullopt)
                       ->i64(0);
        } catch (const std::exception& e) {
          if (!db::isUniqueViolation(e)) throw;
          respond(w, 409, errResp("username or email already exists"));
          return;
        }
        int64_t teamID = 0;
        std::string role = "owner";
        if (inv) {
          teamID = inv->teamID;
          role = inv->role;
        } else {
          try {
            teamID = tx.queryRow("INSERT INTO teams (name) VALUES ($1) RETURNING id", teamName)
                         ->i64(0);
          } catch (const std::exception& e) {
            if (!db::isUniqueViolation(e)) throw;
            respond(w, 409, errResp("a team with that name already exists"));
            return;
          }
        }
        tx.exec("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, $3)", teamID,
                userID, role);
        if (inv) {
          // Conditional, so two sign-ups racing for the last use cannot both win.
          if (tx.exec("UPDATE invites SET uses = uses + 1 WHERE id = $1 AND uses < max_uses",
                      inv->id) == 0) {
            respond(w, 403, errResp("this invite link is not usable"));
            return;
          }
        }
        tx.commit();
      }
      startSession(w, r, *pool, userID, publicURL);
      auto user = fetchUser(*pool, userID);
      if (!user) throw std::runtime_error("read user: no such user");
      respond(w, 201, meResponse(*user, true, false));
    } catch (const std::exception& e) {
      serverError(w, r, e);
    }
  };
}

Handler handleBootstrap(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    std::string username, email, password;
    if (decodeJSON(r, [&](JsonIn& in) {
          in.field("username", username);
          in.field("email", email);
          in.field("password", password);
        })) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    if (hasNul(username) || hasNul(email)) {
      respond(w, 400, errResp("invalid request body"));
      return;
    }
    if (username.empty() || email.empty()) {
      respond(w, 400, errResp("username and email are required"));
      return;
    }
    if (!password.empty()) {
      if (auto msg = validatePassword(password); !msg.empty()) {
        respond(w, 400, errResp(msg));
        return;
      }
    }

    try {
      std::optional<std::string> hash;
      if (!password.empty()) hash = hashPassword(password);

      db::Tx tx(*pool, r.cancel);
      // Serialises concurrent bootstraps: exactly one sees an empty table.
      tx.exec("SELECT pg_advisory_xact_lock($1)", db::bootstrapLockKey());
      if (tx.queryRow("SELECT count(*) FROM users")->i64(0) > 0) {
        respond(w, 403, errResp("bootstrap already completed"));
        return;
      }
      auto created = tx.queryRow(
          "INSERT INTO users (username, email, password_hash, is_admin) "
          "VALUES ($1, $2, $3, true) RETURNING id, created_at",
          username, email, hash);
      const int64_t userID = created->i64(0);
      const int64_t createdAt = created->i64(1);
      const std::string token = randomToken();
      const int64_t keyID =
          tx.queryRow(
                "INSERT INTO api_keys (user_id, key_hash, name) VALUES ($1, $2, 'bootstrap') "
                "RETURNING id",
                userID, hashToken(token))
              ->i64(0);
      tx.commit();

      User user;
      std::optional<User> stored;
      try {
        stored = fetchUser(*pool, userID);
      } catch (const std::exception&) {
      }
      if (stored) {
        user = *stored;
      } else {
        // The account exists either way; answer with what was written.
        user.id = userID;
        user.username = username;
        user.email = email;
        user.created_at = createdAt;
        user.is_admin = true;
      }
      respond(w, 201,
              json::object{{"user", user.toJSON()},
                           {"api_key", json::object{{"id", keyID},
                                                    {"user_id", userID},
                                                    {"name", "bootstrap"},
                                                    {"created_at", rfc3339(createdAt)},
                                                    {"key", token}}}});
    } catch (const std::exception& e) {
      serverError(w, r, e);
    }
  };
}

}  // namespace mirvak::identity
