/*
 * Turns user rows into User records and those into JSON; the reading order here must match
 * kUserColumns.
 */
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

// The first columns of the row, in kUserColumns order (callers may select
// more after them).
User scanUser(const db::Row& row) {
  db::Cols c(row);
  return scanUser(c);
}

User scanUser(db::Cols& c) {
  User u;
  // Reads stop before admin_source because that column may be NULL and the field is a plain
  // string: NULL becomes "", which toJSON leaves out. disabled_at follows it.
  c.into(u.id, u.username, u.email, u.createdAt, u.ntfyTopic, u.isAdmin);
  u.adminSource = c.opt_text().value_or("");
  c.into(u.disabledAt);
  return u;
}

std::optional<User> fetchUser(db::querier& q, int64_t id) {
  auto row = q.queryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1", id);
  if (!row) return std::nullopt;
  return scanUser(*row);
}

}  // namespace mirvak::identity
