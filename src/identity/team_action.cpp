/*
 * Wraps changes to a team's things in one guarded sequence: read the team id, check access, read
 * the item id if the route has one, run the body, commit. The transaction opens when the body
 * first touches it, so a body that never does commits nothing.
 */
#include "identity/team_action.h"

#include <string>

#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"

namespace mirvak::identity {

db::Tx& ActionTx::operator*() {
  if (!tx_) tx_.emplace(pool_, st_);
  return *tx_;
}

void ActionTx::commitIfBegun() {
  if (tx_) tx_->commit();
}

namespace {

Handler guardedAction(std::shared_ptr<db::Pool> pool, TeamAccess access, std::optional<TeamItem> item,
                      TeamActionBody body) {
  return [pool, access, item, body = std::move(body)](Request& r, Response& w) {
    TeamAction a{.teamID = teamIDParam(r), .tx = ActionTx(*pool, r.cancel)};
    // The guard comes before the item id is read, so an outsider is refused whatever the item part
    // says.
    if (access == TeamAccess::owner) requireTeamOwner(r, a.teamID);
    else requireTeamMember(r, a.teamID);
    if (item) a.itemID = idParam(r, item->param, item->invalid);
    body(r, w, a);
    a.tx.commitIfBegun();
  };
}

}  // namespace

Handler teamAction(std::shared_ptr<db::Pool> pool, TeamAccess access, TeamActionBody body) {
  return guardedAction(std::move(pool), access, std::nullopt, std::move(body));
}

Handler teamAction(std::shared_ptr<db::Pool> pool, TeamAccess access, TeamItem item, TeamActionBody body) {
  return guardedAction(std::move(pool), access, item, std::move(body));
}

// Both views are captured unowned and must outlive the handler. An item of another team matches no
// row and answers 404.
Handler teamItemDelete(std::shared_ptr<db::Pool> pool, TeamItem item, std::string_view deleteSQL,
                       std::string_view notFound) {
  return teamAction(std::move(pool), TeamAccess::owner, item,
                    [deleteSQL, notFound](Request&, Response& w, TeamAction& a) {
                      if (a.tx->exec(deleteSQL, a.itemID, a.teamID) == 0) refuse(404, std::string(notFound));
                      noContent(w);
                    });
}

}  // namespace mirvak::identity
