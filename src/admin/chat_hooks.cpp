/*
 * Lists, creates and deletes the chat hooks of one team. Every handler is built by an identity
 * helper, so the code here holds little more than the statement and the answer; list and create
 * ask for owner access and run on the transaction handed to them in the action. A new row comes
 * back through the same columns and the same JSON builder as a listed one, and the signing secret
 * is added to the create answer alone.
 */
#include "admin/chat_hooks.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/signing.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/url.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/team_action.h"

namespace mirvak::admin {

namespace {

constexpr identity::TeamItem kHookItem{"hookID", "invalid chat hook id"};
// The order must match the variables hookJSON fills. The secret is not among them, so a listing
// cannot carry it.
constexpr std::string_view kHookColumns = "id, team_id, kind, url, created_at";

json::object hookJSON(const db::Row& row) {
  db::Cols c(row);
  int64_t id = 0, team = 0, createdAt = 0;
  std::string kind, url;
  c.into(id, team, kind, url, createdAt);
  c.done();
  return {{"id", id}, {"team_id", team}, {"kind", kind}, {"url", url}, {"created_at", rfc3339(createdAt)}};
}

}  // namespace

Handler handleListChatHooks(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request&, Response& w, identity::TeamAction& a) {
    json::array out;
    for (const db::Row& row :
         a.tx->query(fmt::format("SELECT {} FROM chat_hooks WHERE team_id = $1 ORDER BY id", kHookColumns), a.teamID))
      out.push_back(hookJSON(row));
    respond(w, 200, out);
  });
}

Handler handleCreateChatHook(std::shared_ptr<db::Pool> pool) {
  return identity::teamAction(pool, identity::TeamAccess::owner, [](Request& r, Response& w, identity::TeamAction& a) {
    std::string kind, url;
    decodeBody(r, [&](JsonIn& in) {
      in.field("kind", kind);
      in.field("url", url);
    });
    // Trimmed before the check, so the URL that is stored is the one that was checked.
    url = std::string(trimSpace(url));
    if (kind != "slack" && kind != "webhook") refuse(400, "kind must be slack or webhook");
    if (!isWebURL(url)) refuse(400, "url must be an http or https URL");
    // Stays empty for a slack hook: the column is then NULL and the answer has no secret key.
    std::optional<std::string> secret;
    if (kind == "webhook") secret = newWebhookSecret();
    auto row = a.tx->queryRow(fmt::format("INSERT INTO chat_hooks (team_id, kind, url, secret, created_at) "
                                          "VALUES ($1, $2, $3, $4, $5) RETURNING {}",
                                          kHookColumns),
                              a.teamID, kind, url, secret, nowUnix());
    json::object out = hookJSON(db::expectRow(std::move(row), "insert chat hook"));
    if (secret) out["secret"] = *secret;  // shown this once
    respond(w, 201, out);
  });
}

// The team id in the condition keeps a hook from being deleted through another team's route.
Handler handleDeleteChatHook(std::shared_ptr<db::Pool> pool) {
  return identity::teamItemDelete(pool, kHookItem, "DELETE FROM chat_hooks WHERE id = $1 AND team_id = $2",
                                  "chat hook not found");
}

}  // namespace mirvak::admin
