#pragma once
// Integrations: a team's named alert sources. The key is shown once, at
// creation; only its digest is stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::alerts {

struct Integration {
  int64_t id = 0;
  int64_t teamID = 0;
  std::string kind;
  std::string name;
  int64_t createdAt = 0;
  std::optional<int64_t> lastUsedAt;
  std::string key;  // only in the answer to creation
  std::string url;  // only in the answer to creation

  // "id", "team_id", "kind", "name", "created_at", "last_used_at", "key", "url".
  json::object toJSON() const;
};

// An integration with its health summary, as listed.
struct integrationStatus {
  Integration integration;
  std::string status;  // "never", "active" (used within 24 hours) or "quiet"
  std::optional<int64_t> lastAlertAt;
  int64_t alerts24h = 0;

  json::object toJSON() const;
};

// "never", "active" or "quiet" for a last use seen at now.
std::string integrationHealth(std::optional<int64_t> lastUsedAt, int64_t now);

PoolHandler handleListIntegrations;
// publicBase (the public address without trailing slashes) forms the
// webhook URL handed out once.
Handler handleCreateIntegration(std::shared_ptr<db::Pool> pool, std::string publicBase);
PoolHandler handleRenameIntegration, handleDeleteIntegration;
// POST /api/teams/{teamID}/integrations/{integrationID}/test (owner): one
// firing alert "MirvakTest" received through the source as if its sender had
// sent it, so that an owner sees the whole way to a page; 204 once stored.
Handler handleTestIntegration(std::shared_ptr<db::Pool> pool, NotifyConfig nc);

}  // namespace mirvak::alerts
