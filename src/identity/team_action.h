#pragma once
// The one shape of a change to something a team owns (members, invites,
// integrations, dead-man switches, rota days, service-account keys): the
// team or item of the path, the guard, then the work in one transaction.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::identity {

// The transaction of one action. It begins on first use, so a body that is
// refused while being decoded never takes a connection (and answers 400
// even while the database is away); the action commits it once the body
// returns, and a refusal thrown on the way rolls everything back.
class ActionTx {
 public:
  ActionTx(db::Pool& pool, std::stop_token st) : pool_(pool), st_(std::move(st)) {}
  db::Tx& operator*();
  db::Tx* operator->() { return &**this; }
  void commitIfBegun();

 private:
  db::Pool& pool_;
  std::stop_token st_;
  std::optional<db::Tx> tx_;
};

enum class TeamAccess { member, owner };

// The item a route names below its team: the path parameter and the 400
// message for one that is no id.
struct TeamItem {
  std::string_view param;
  std::string_view invalid;
};

struct TeamAction {
  int64_t teamID = 0;
  int64_t itemID = 0;  // 0 when the route names no item
  ActionTx tx;
};

using TeamActionBody = std::function<void(Request&, Response&, TeamAction&)>;

// {teamID}, the access guard, then body. The body answers.
Handler teamAction(std::shared_ptr<db::Pool> pool, TeamAccess access, TeamActionBody body);
// The same with the item's id read (after the guard) from item.param.
Handler teamAction(std::shared_ptr<db::Pool> pool, TeamAccess access, TeamItem item, TeamActionBody body);

// An owner's removal of one item: deleteSQL takes the item id as $1 and the
// team id as $2; no row answers 404 notFound, a removal 204.
Handler teamItemDelete(std::shared_ptr<db::Pool> pool, TeamItem item, std::string_view deleteSQL,
                       std::string_view notFound);

}  // namespace mirvak::identity
