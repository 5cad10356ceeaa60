/*
 * Answers requests to list and create service accounts and to add or delete their keys, and seeds
 * the operator account from a configured key. Key changes go through accountAction, which loads
 * the account, checks the caller, runs the body and commits; creating an account opens its own
 * transaction, since there is no account to load yet. New keys come from mintServiceAccountKey,
 * which writes through the caller's querier and so commits or rolls back with the caller's other
 * work. The tables receive a key's digest, and the plain text goes out in the answer that minted
 * it.
 */
#include "identity/service_accounts.h"

#include <string>

#include "core/strings.h"
#include "core/time.h"
#include "core/token.h"
#include "http/error.h"
#include "http/helpers.h"
#include "identity/caller.h"
#include "identity/team_action.h"

namespace mirvak::identity {

namespace {

// Spliced into the SELECTs and the RETURNING of the insert. scanAccount reads by position, so a
// column added or moved here needs the same change there.
constexpr std::string_view kAccountColumns = "id, name, scope, team_id, created_by, created_at";

// Rows of exactly kAccountColumns, read in their order.
ServiceAccount scanAccount(const db::Row& row) {
  db::Cols c(row);
  ServiceAccount a;
  c.into(a.id, a.name, a.scope, a.teamID, a.createdBy, a.createdAt);
  c.done();
  return a;
}

using AccountActionBody = std::function<void(Request&, Response&, ActionTx&, const ServiceAccount&)>;

// A change to the account behind {id}, in one transaction: 400 for a
// malformed id, 404 when there is none, 403 refusal for a caller who may
// not manage it; then body.
Handler accountAction(std::shared_ptr<db::Pool> pool, std::string_view refusal, AccountActionBody body) {
  // refusal is a view and is captured as one, so its text must outlive the handler; the callers
  // below pass string literals.
  return [pool, refusal, body = std::move(body)](Request& r, Response& w) {
    const int64_t id = idParam(r, "id", "invalid service account id");
    // Begins at the first *tx, in the fetch below, so a malformed id is refused before a
    // connection is taken.
    ActionTx tx(*pool, r.cancel);
    const auto account = fetchServiceAccount(*tx, id);
    if (!account) refuse(404, "service account not found");
    // Needs the loaded row, because the answer depends on the account's scope and team.
    if (!callerMayManageServiceAccount(r, *account)) refuse(403, std::string(refusal));
    body(r, w, tx, *account);
    // Bodies leave the commit to this line. A refusal thrown by the body skips it, and the body's
    // writes are rolled back.
    tx.commitIfBegun();
  };
}

}  // namespace

// Unset optionals are left out instead of being written as null: an instance account has no
// team_id, and the seeded operator account has no created_by.
json::object ServiceAccount::toJSON() const {
  json::object o{{"id", id}, {"name", name}, {"scope", scope}};
  if (teamID) o["team_id"] = *teamID;
  if (createdBy) o["created_by"] = *createdBy;
  o["created_at"] = rfc3339(createdAt);
  return o;
}

// key is present just after minting and absent otherwise, because the stored digest cannot be
// turned back into it.
json::object ServiceAccountKey::toJSON() const {
  json::object o{
      {"id", id}, {"service_account_id", serviceAccountID}, {"name", name}, {"created_at", rfc3339(createdAt)}};
  if (lastUsedAt) o["last_used_at"] = rfc3339(*lastUsedAt);
  if (key) o["key"] = *key;
  return o;
}

// The prefix is put on before hashing, so whoever looks a key up must hash it as presented, prefix
// included.
TokenPair randomServiceAccountToken() {
  TokenPair t;
  t.key = std::string(kServiceAccountKeyPrefix) + randomToken();
  t.hash = hashToken(t.key);
  return t;
}

// Does not commit: the caller owns the transaction and must commit before the key is of use.
// Existing keys of the account stay as they are.
ServiceAccountKey mintServiceAccountKey(db::querier& q, int64_t accountID, const std::string& name) {
  TokenPair t = randomServiceAccountToken();
  db::Cols c(db::expectRow(q.queryRow("INSERT INTO service_account_keys (service_account_id, key_hash, name) "
                                      "VALUES ($1, $2, $3) RETURNING id, service_account_id, name, created_at",
                                      accountID, t.hash, name),
                           "mint service account key"));
  ServiceAccountKey k;
  c.into(k.id, k.serviceAccountID, k.name, k.createdAt);
  c.done();
  // Taken from memory, since the row holds the digest; this is the one chance to hand the key out.
  k.key = std::move(t.key);
  return k;
}

std::optional<ServiceAccount> fetchServiceAccount(db::querier& q, int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM service_accounts WHERE id = $1", kAccountColumns);
  auto row = q.queryRow(sql, id);
  if (!row) return std::nullopt;
  return scanAccount(*row);
}

// Three ways in, tried in order: an administrator, an owner of the account's team, or the account
// itself. Account 7 may therefore manage its own keys, but not those of account 8 unless one of
// the first two rules lets it.
bool callerMayManageServiceAccount(const Request& r, const ServiceAccount& account) {
  if (callerIsAdmin(r)) return true;
  if (account.scope == "team" && account.teamID && callerOwnsTeam(r, *account.teamID)) return true;
  auto self = callerOf(r).ServiceAccountID();
  return self && *self == account.id;
}

// Finds or creates the operator account, then replaces its seed key, all in one transaction under
// an advisory lock. Running it again with the same key ends in the same state, apart from a new
// key row.
void SeedOperatorKey(db::Pool& pool, std::string_view operatorKey) {
  const std::string key(trimSpace(operatorKey));
  // No key configured leaves the one seeded at an earlier start valid: the
  // key is revoked through the API, so that a process started without the
  // variable (one step of a rolling restart) cannot cut the automation off
  // for every process.
  if (key.empty()) return;
  // Puts the step's name into the error, as in "seed operator key: lock", and passes f's result
  // through so that the account step can return the id.
  auto step = [](const char* name, auto&& f) {
    try {
      return f();
    } catch (...) {
      db::rethrowWrapped(std::string("seed operator key: ") + name);
    }
  };
  // Optional so that the constructor can run inside the try while the transaction lives on to the
  // commit below.
  std::optional<db::Tx> tx;
  try {
    tx.emplace(pool);
  } catch (...) {
    db::rethrowWrapped("seed operator key");
  }
  // Held until the transaction ends. A second process waits here and then finds the account the
  // first one committed, instead of inserting another.
  step("lock", [&] { tx->exec("SELECT pg_advisory_xact_lock($1)", kOperatorSeedLock); });
  const int64_t accountID = step("account", [&] {
    // The scope is part of the match, so a team's account that happens to bear the same name is
    // not taken for the operator.
    auto row =
        tx->queryRow("SELECT id FROM service_accounts WHERE name = $1 AND scope = 'instance'", kOperatorAccountName);
    if (!row)
      row = db::expectRow(tx->queryRow("INSERT INTO service_accounts (name, scope) VALUES ($1, 'instance') "
                                       "RETURNING id",
                                       kOperatorAccountName),
                          "insert");
    db::Cols c(*row);
    const int64_t id = c.i64();
    c.done();
    return id;
  });
  // Matches the seed name too, so keys minted for this account under other names survive a change
  // of the configured key.
  step("drop old key", [&] {
    tx->exec("DELETE FROM service_account_keys WHERE service_account_id = $1 AND name = $2", accountID,
             kOperatorKeyName);
  });
  // Digest of the trimmed key exactly as configured; no prefix is added here.
  step("store key", [&] {
    tx->exec("INSERT INTO service_account_keys (service_account_id, key_hash, name) VALUES ($1, $2, $3)", accountID,
             hashToken(key), kOperatorKeyName);
  });
  // The delete and the insert become visible together, so other processes see either the old key
  // or the new one.
  tx->commit();
}

// A blank name asks for the whole list and needs an administrator; a name looks up by exact match.
// Both answer an array, so an unknown name gives 200 with an empty one.
Handler handleListServiceAccounts(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    const std::string name(trimSpace(r.query("name")));
    db::Result rows;
    if (name.empty()) {
      if (!callerIsAdmin(r))
        refuse(403,
               "administrator access required to list every service account; pass ?name= to look "
               "up one by name");
      static const std::string sql = fmt::format("SELECT {} FROM service_accounts ORDER BY id", kAccountColumns);
      rows = pool->query(sql);
    } else {
      static const std::string sql =
          fmt::format("SELECT {} FROM service_accounts WHERE name = $1 ORDER BY id", kAccountColumns);
      rows = pool->query(sql, name);
    }
    json::array out;
    for (const auto& row : rows) out.push_back(scanAccount(row).toJSON());
    respond(w, 200, out);
  };
}

Handler handleCreateServiceAccount(std::shared_ptr<db::Pool> pool) {
  return [pool](Request& r, Response& w) {
    std::string name, scope;
    // 0 stands for a team_id that was not sent.
    int64_t teamID = 0;
    decodeBody(r, [&](JsonIn& in) {
      in.field("name", name);
      in.field("scope", scope);
      in.field("team_id", teamID);
    });
    name = requiredName(name);
    if (scope != "instance" && scope != "team") refuse(400, "scope must be instance or team");
    if (scope == "team" && teamID == 0) refuse(400, "team_id is required for a team-scoped account");
    // Past this check scope and team agree: team scope has a nonzero id, instance scope has none.
    // An instance account sent with team_id 3 ends here with 400.
    if (scope == "instance" && teamID != 0) refuse(400, "team_id must not be set for an instance-scoped account");
    if (!callerIsAdmin(r) && !(scope == "team" && callerOwnsTeam(r, teamID)))
      refuse(403, "team owner, system administrator, or instance-scoped service account access required");

    std::optional<int64_t> createdBy;
    // Stays NULL when the caller is not a user, for example another service account.
    if (auto u = userFromContext(r)) createdBy = u->id;
    // Binds NULL for an instance account, so the 0 that means "not sent" does not reach the table.
    std::optional<int64_t> team;
    if (scope == "team") team = teamID;

    // The account and its first key commit together: an account nobody
    // holds a key for would be of no use to anyone.
    db::Tx tx(*pool, r.cancel);
    static const std::string sql = fmt::format(
        "INSERT INTO service_accounts (name, scope, team_id, created_by) VALUES ($1, $2, $3, $4) "
        "RETURNING {}",
        kAccountColumns);
    // The insert itself finds out a taken name or an unknown team, which leaves no gap between a
    // check and the write.
    auto row = conflictOnDuplicate("a service account with that name already exists", [&] {
      return refuseOnMissingReference(400, "unknown team_id",
                                      [&] { return tx.queryRow(sql, name, scope, team, createdBy); });
    });
    ServiceAccount account = scanAccount(db::expectRow(std::move(row), "insert service account"));
    ServiceAccountKey key = mintServiceAccountKey(tx, account.id, "initial");
    // Committed before answering, so the answer does not show a key that was rolled back.
    tx.commit();
    respond(w, 201, json::object{{"service_account", account.toJSON()}, {"key", key.toJSON()}});
  };
}

// Adds a key beside the existing ones. To rotate, a caller creates the new key, switches to it and
// then deletes the old one.
Handler handleCreateServiceAccountKey(std::shared_ptr<db::Pool> pool) {
  return accountAction(pool, "team owner, system administrator, or the account itself may rotate its key",
                       [](Request& r, Response& w, ActionTx& tx, const ServiceAccount& account) {
                         std::string name;
                         decodeBody(r, [&](JsonIn& in) { in.field("name", name); });
                         if (name.empty()) refuse(400, "name is required");
                         respond(w, 201, mintServiceAccountKey(*tx, account.id, name).toJSON());
                       });
}

Handler handleDeleteServiceAccountKey(std::shared_ptr<db::Pool> pool) {
  return accountAction(pool, "team owner, system administrator, or the account itself may revoke its key",
                       [](Request& r, Response& w, ActionTx& tx, const ServiceAccount& account) {
                         const int64_t keyID = idParam(r, "keyID", "invalid key id");
                         // The account id is in the condition because the permission check covered
                         // this account alone: a key id of another account matches nothing and
                         // answers 404.
                         if (tx->exec("DELETE FROM service_account_keys WHERE id = $1 AND service_account_id = $2",
                                      keyID, account.id) == 0)
                           refuse(404, "key not found");
                         noContent(w);
                       });
}

}  // namespace mirvak::identity
