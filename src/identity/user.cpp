#include "identity/user.h"

#include "core/time.h"

namespace mirvak::identity {

json::object User::toJSON() const {
  json::object o;
  o["id"] = id;
  o["username"] = username;
  o["email"] = email;
  o["created_at"] = rfc3339(created_at);
  if (ntfy_topic) o["ntfy_topic"] = *ntfy_topic;
  if (disabled_at) o["disabled_at"] = rfc3339(*disabled_at);
  o["is_admin"] = is_admin;
  if (!admin_source.empty()) o["admin_source"] = admin_source;
  return o;
}

User scanUser(const db::Row& row) {
  User u;
  u.id = row.i64(0);
  u.username = row.text(1);
  u.email = row.text(2);
  u.created_at = row.i64(3);
  u.ntfy_topic = row.opt_text(4);
  u.is_admin = row.boolean(5);
  u.admin_source = row.opt_text(6).value_or("");
  u.disabled_at = row.opt_i64(7);
  return u;
}

std::optional<User> fetchUser(db::querier& q, int64_t id) {
  auto row = q.queryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1", id);
  if (!row) return std::nullopt;
  return scanUser(*row);
}

}  // namespace mirvak::identity
