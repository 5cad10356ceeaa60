#pragma once
// Service accounts: named non-human principals of instance or team scope,
// their bearer keys (shown once, stored as digests), and the reserved
// operator account whose key comes from configuration.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/db.h"
#include "http/request.h"

namespace mirvak::identity {

// Every service-account key starts with this, so that leaked keys are easy
// to recognise in logs and secret scanners; lookups use the digest only.
inline constexpr std::string_view kServiceAccountKeyPrefix = "mrvk_";
inline constexpr std::string_view kOperatorAccountName = "mirvak-operator";
inline constexpr std::string_view kOperatorKeyName = "seed";
// Serialises seeding across processes that start together.
inline constexpr int64_t kOperatorSeedLock = 72650010;

struct ServiceAccount {
  int64_t id = 0;
  std::string name;
  std::string scope;
  std::optional<int64_t> teamID;
  std::optional<int64_t> createdBy;
  int64_t createdAt = 0;

  // "id", "name", "scope", "team_id", "created_by", "created_at".
  json::object toJSON() const;
};

struct ServiceAccountKey {
  int64_t id = 0;
  int64_t serviceAccountID = 0;
  std::string name;
  int64_t createdAt = 0;
  std::optional<int64_t> lastUsedAt;
  std::optional<std::string> key;  // only in the answer that minted it

  json::object toJSON() const;
};

struct TokenPair {
  std::string key;
  std::string hash;
};
// A fresh key with its prefix, and the digest of the whole text.
TokenPair randomServiceAccountToken();
ServiceAccountKey mintServiceAccountKey(db::querier& q, int64_t accountID, const std::string& name);
std::optional<ServiceAccount> fetchServiceAccount(db::querier& q, int64_t id);
bool callerMayManageServiceAccount(const Request& r, const ServiceAccount& account);

// Makes the configured operator key (trimmed; empty leaves any earlier key
// alone) the one "seed" key of the operator account. Throws Failure (or a
// BrokenInvariant) with a "seed operator key: " prefix.
void SeedOperatorKey(db::Pool& pool, std::string_view operatorKey);

PoolHandler handleListServiceAccounts, handleCreateServiceAccount, handleCreateServiceAccountKey,
    handleDeleteServiceAccountKey;

}  // namespace mirvak::identity
