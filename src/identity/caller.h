#pragma once
// Who is calling: a person (session cookie or API key) or a service account
// (service-account key), with their team memberships; and the guards that
// decide what they may do.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/user.h"

namespace mirvak::identity {

struct serviceAccountPrincipal {
  int64_t id = 0;
  std::string name;
  std::string scope;   // "instance" or "team"
  int64_t teamID = 0;  // 0 for an instance-scoped account
};

struct membership {
  int64_t teamID = 0;
  std::string role;  // "owner" or "member"
};

struct Caller {
  // A person's whole record, read with the credential.
  std::optional<User> user;
  // The person's flags that GET /api/me answers with.
  bool hasPassword = false;
  bool onboardingDismissed = false;
  std::optional<serviceAccountPrincipal> sa;
  std::vector<membership> memberships;  // ascending team id
  // The sessions row behind a cookie-authenticated request; 0 otherwise.
  int64_t sessionID = 0;

  std::optional<User> AsHuman() const;
  std::optional<int64_t> ServiceAccountID() const;
  std::optional<std::string> ServiceAccountName() const;
  bool IsAdmin() const;
  bool IsInstanceServiceAccount() const;
};

// Accessors: a request without a caller behaves as an empty Caller.
const Caller& callerOf(const Request& r);
// The person calling; nullopt for a service account or nobody.
std::optional<User> userFromContext(const Request& r);
bool isInstanceServiceAccount(const Request& r);
bool callerIsAdmin(const Request& r);
std::vector<int64_t> callerTeamIDs(const Request& r);
std::optional<std::string> callerRole(const Request& r, int64_t teamID);
bool callerOwnsTeam(const Request& r, int64_t teamID);
std::optional<int64_t> sessionFromContext(const Request& r);

// Guards: each refuses by throwing ApiError (http/error.h).
void requireSelfOrAdmin(const Request& r, int64_t userID);
void requireTeamMember(const Request& r, int64_t teamID);
void requireTeamOwner(const Request& r, int64_t teamID);

// Route-level guards; they refuse by throwing ApiError.
Middleware AuthMiddleware(std::shared_ptr<db::Pool> pool);
Handler AdminOnly(Handler next);
// In operator mode, refuses everyone but instance-scoped service accounts
// (the operator key among them); otherwise lets everything through.
Middleware OperatorModeBlock(Config cfg);
Middleware passwordLoginOnly(bool passwordLoginEnabled);

// The cross-origin rule for cookie-authenticated requests, and for sign-in,
// sign-up and logout.
bool crossOriginAllowed(const Request& r);

}  // namespace mirvak::identity
