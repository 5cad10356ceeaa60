// Schema migrations from the embedded files.
#include "db/migrate.h"

#include <algorithm>
#include <optional>

#include "core/embed.h"
#include "core/log.h"
#include "db/error.h"
#include "db/pool.h"
#include "db/tx.h"

namespace mirvak::db {

namespace {

constexpr std::string_view kMigrationsDir = "migrations/";

// applied_at fills itself with whole seconds since the Unix epoch, so recording a migration
// supplies the version alone.
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version text PRIMARY KEY, "
    "applied_at bigint NOT NULL DEFAULT (floor(extract(epoch FROM now())))::bigint)";
constexpr std::string_view kCountMigration = "SELECT COUNT(*) FROM schema_migrations WHERE version = $1";
constexpr std::string_view kRecordMigration = "INSERT INTO schema_migrations (version) VALUES ($1)";

std::optional<std::string_view> embeddedMigration(const std::string& name) {
  std::string path = std::string(kMigrationsDir) + name;
  for (const EmbeddedFile& f : embeddedFiles()) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

// Runs with the advisory lock already held by Migrate on another connection; without it, two
// processes could both count 0 for a name and apply it twice. Each migration commits on its own,
// so a failure keeps the earlier ones and the next run resumes at the one that failed.
void migrateLocked(Pool& pool) {
  try {
    pool.exec(kCreateMigrationsTable);
  } catch (...) {
    rethrowWrapped("create schema_migrations");
  }
  std::vector<std::string> names = migrationNames(embeddedFiles());
  for (const std::string& name : names) {
    int64_t count = 0;
    try {
      auto row = pool.queryRow(kCountMigration, name);
      count = row ? row->i64(0) : 0;
    } catch (...) {
      rethrowWrapped("check migration " + name);
    }
    // The bare file name is the recorded version: a renamed file counts as new and runs again,
    // while an edited one that was already applied is skipped.
    if (count > 0) continue;
    std::optional<std::string_view> text = embeddedMigration(name);
    if (!text) throw Error("read migration " + name + ": file does not exist");
    applyMigration(pool, name, *text);
  }
}

}  // namespace

std::vector<std::string> migrationNames(std::span<const EmbeddedFile> files) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : files) {
    if (f.path.substr(0, kMigrationsDir.size()) != kMigrationsDir) continue;
    std::string_view name = f.path.substr(kMigrationsDir.size());
    // Files inside a sub-folder are not migrations.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    // The size check comes first because a shorter name would make size() - 4 wrap around.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".sql") continue;
    names.emplace_back(name);
  }
  // Numbers are not compared as numbers: "10_b.sql" runs before "2_a.sql", whereas "02_a.sql" runs
  // before "10_b.sql".
  std::sort(names.begin(), names.end());  // byte order
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Migrate(Pool& pool) {
  // This connection stays borrowed for the whole run while the migrations borrow others, so the
  // pool must allow at least two.
  PooledConn lockConn;
  try {
    lockConn = pool.acquire();
  } catch (...) {
    rethrowWrapped("migrate: acquire connection");
  }
  try {
    // Blocks until granted: processes starting together migrate in turn.
    lockConn.exec("SELECT pg_advisory_lock($1)", kLockMigrate);
  } catch (...) {
    rethrowWrapped("migrate: acquire advisory lock");
  }

  // Held back rather than thrown at once, so that the unlock below runs after a failed migration
  // too.
  std::exception_ptr failure;
  try {
    migrateLocked(pool);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // The lock belongs to the session, so it must be released on the connection that took it. Back
    // in the pool with the lock still held, that connection would block other processes'
    // migrations.
    lockConn.exec("SELECT pg_advisory_unlock($1)", kLockMigrate);
  } catch (const std::exception& e) {
    logf("migrate: release advisory lock: {}", e.what());
    lockConn.discard();  // closing the session releases the lock
  }
  lockConn = PooledConn{};
  if (failure) std::rethrow_exception(failure);
}

// The script and its schema_migrations row share one transaction, so a failure at any step before
// the commit leaves neither behind.
void applyMigration(Pool& pool, const std::string& name, std::string_view text) {
  // Optional so that the begin has its own error prefix while the transaction outlives that try
  // block.
  std::optional<Tx> tx;
  try {
    tx.emplace(pool);
  } catch (...) {
    rethrowWrapped("begin migration " + name);
  }
  try {
    tx->execScript(text);
  } catch (...) {
    rethrowWrapped("apply migration " + name);
  }
  try {
    tx->exec(kRecordMigration, name);
  } catch (...) {
    rethrowWrapped("record migration " + name);
  }
  try {
    tx->commit();
  } catch (...) {
    rethrowWrapped("commit migration " + name);
  }
}

}  // namespace mirvak::db
