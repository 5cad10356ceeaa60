#pragma once
// Rows for identity tests, written straight into a test database, and small
// readers of what the server answered.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"

namespace mirvak::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline int64_t insertUser(db::querier& q, const std::string& name, bool admin = false,
                          std::optional<std::string> passwordHash = std::nullopt,
                          bool disabled = false) {
  return q
      .queryRow(
          "INSERT INTO users (username, email, password_hash, is_admin, disabled_at) "
          "VALUES ($1, $2, $3, $4, $5) RETURNING id",
          name, name + "@example.test", passwordHash, admin,
          disabled ? std::optional<int64_t>(nowUnix() - 10) : std::nullopt)
      ->i64(0);
}

inline int64_t insertTeam(db::querier& q, const std::string& name) {
  return q.queryRow("INSERT INTO teams (name) VALUES ($1) RETURNING id", name)->i64(0);
}

inline void addMember(db::querier& q, int64_t team, int64_t user, const std::string& role) {
  q.exec("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, $3)", team, user, role);
}

// A personal API key; returns the key text.
inline std::string insertAPIKey(db::querier& q, int64_t user,
                                std::optional<int64_t> expiresAt = std::nullopt) {
  std::string key = randomToken();
  q.exec("INSERT INTO api_keys (user_id, key_hash, name, expires_at) VALUES ($1, $2, 'test', $3)",
         user, hashToken(key), expiresAt);
  return key;
}

// A session row; returns the cookie value.
inline std::string insertSession(db::querier& q, int64_t user, int64_t expiresAt,
                                 std::optional<int64_t> maxExpiresAt = std::nullopt) {
  std::string token = randomToken();
  const int64_t now = nowUnix();
  q.exec(
      "INSERT INTO sessions (token_hash, user_id, created_at, last_seen_at, expires_at, "
      "max_expires_at, user_agent) VALUES ($1, $2, $3, $3, $4, $5, '')",
      hashToken(token), user, now, expiresAt, maxExpiresAt);
  return token;
}

// A service account (team 0 for instance scope) with one key; returns the key.
inline std::string insertServiceAccount(db::querier& q, const std::string& name, int64_t team) {
  int64_t id = q.queryRow(
                    "INSERT INTO service_accounts (name, scope, team_id) VALUES ($1, $2, $3) "
                    "RETURNING id",
                    name, team ? "team" : "instance",
                    team ? std::optional<int64_t>(team) : std::nullopt)
                   ->i64(0);
  std::string key = "sa_" + randomToken();
  q.exec("INSERT INTO service_account_keys (service_account_id, key_hash, name) "
         "VALUES ($1, $2, 'test')",
         id, hashToken(key));
  return key;
}

inline std::pair<std::string, std::string> bearer(const std::string& key) {
  return {"Authorization", "Bearer " + key};
}
inline std::pair<std::string, std::string> cookie(const std::string& token) {
  return {"Cookie", std::string(identity::kSessionCookie) + "=" + token};
}

inline json::value body(const Response& w) { return json::parse(w.body); }
inline std::string errorOf(const Response& w) {
  auto v = json::parse(w.body);
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").as_string());
}

// The session token carried by a Set-Cookie answer, if any.
inline std::optional<std::string> sessionCookieValue(const Headers& h) {
  const std::string prefix = std::string(identity::kSessionCookie) + "=";
  for (auto v : h.values("Set-Cookie")) {
    if (v.substr(0, prefix.size()) == prefix) {
      auto rest = v.substr(prefix.size());
      return std::string(rest.substr(0, rest.find(';')));
    }
  }
  return std::nullopt;
}

inline int64_t countRows(db::querier& q, const std::string& sql) {
  return q.queryRow(sql)->i64(0);
}

}  // namespace mirvak::test
