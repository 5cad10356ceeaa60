#include "identity/user.h"

#include "core/time.h"

namespace mirvak::identity {

json::object User::toJSON() const {
  json::object o;
  o["id"] = id;
  o["username"] = username;
  o["email"] = email;
  o["created_at"] = rfc3339(createdAt);
  if (ntfyTopic) o["ntfy_topic"] = *ntfyTopic;
  if (disabledAt) o["disabled_at"] = rfc3339(*disabledAt);
  o["is_admin"] = isAdmin;
  if (!adminSource.empty()) o["admin_source"] = adminSource;
  return o;
}

User scanUser(const db::Row& row) {
  User u;
  u.id = row.i64(0);
  u.username = row.text(1);
  u.email = row.text(2);
  u.createdAt = row.i64(3);
  u.ntfyTopic = row.opt_text(4);
  u.isAdmin = row.boolean(5);
  u.adminSource = row.opt_text(6).value_or("");
  u.disabledAt = row.opt_i64(7);
  return u;
}

std::optional<User> fetchUser(db::querier& q, int64_t id) {
  auto row = q.queryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1", id);
  if (!row) return std::nullopt;
  return scanUser(*row);
}

}  // namespace mirvak::identity
