#pragma once
// The JSON record of a person, shared by every part of the API.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/db.h"

namespace mirvak::identity {

struct User {
  int64_t id = 0;
  std::string username;
  std::string email;
  int64_t createdAt = 0;
  std::optional<std::string> ntfyTopic;  // left out of the JSON when unset
  std::optional<int64_t> disabledAt;     // left out when not disabled
  bool isAdmin = false;
  std::string adminSource;  // left out when empty

  // "id", "username", "email", "created_at" (RFC 3339), "ntfy_topic",
  // "disabled_at", "is_admin", "admin_source", in that order.
  json::object toJSON() const;
};

// The columns fetchUser reads, in the order scanUser expects them first.
inline constexpr const char* kUserColumns =
    "id, username, email, created_at, ntfy_topic, is_admin, admin_source, disabled_at";
User scanUser(const db::Row& row);
// The same columns, read from the cursor's position on.
User scanUser(db::Cols& c);

// Reads the user by id; nullopt when there is no such user.
std::optional<User> fetchUser(db::querier& q, int64_t id);

}  // namespace mirvak::identity
