// Per-test databases cloned from a migrated template.
#include "support/testdb.h"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/embed.h"

namespace mirvak::test {

namespace {

// Serialises template creation between test processes on one cluster.
constexpr int64_t kTemplateLock = 72659901;

// Quotes a name for statements such as CREATE DATABASE, which take no bound parameters. An inner
// double quote is doubled: a"b becomes "a""b".
std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// libpq's connection strings escape with a backslash, unlike SQL: it's becomes 'it\'s'. The quotes
// also keep empty values and values with spaces in one piece.
std::string quoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A digest of every migration file (name and bytes): a new or changed
// migration gets a new template.
std::string migrationsDigest() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const EmbeddedFile& f : embeddedFiles()) {
    if (f.path.substr(0, 11) != "migrations/") continue;
    // Hashing both lengths first marks where the name ends and the data begins. Otherwise name
    // "ab" with data "c" would hash the same as name "a" with data "bc".
    uint64_t sizes[2] = {f.path.size(), f.data.size()};
    EVP_DigestUpdate(ctx, sizes, sizeof sizes);
    EVP_DigestUpdate(ctx, f.path.data(), f.path.size());
    EVP_DigestUpdate(ctx, f.data.data(), f.data.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Six bytes give 12 hex digits, high half first: 0x3f becomes "3f". That keeps the template's
  // name, even with "_build" added, well below PostgreSQL's limit of 63 bytes.
  for (int i = 0; i < 6; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The process id separates test processes running at once, the counter separates calls within one
// process, and the random part guards against leftovers of an earlier run whose process id has
// come round again. The generator isn't thread-safe, hence the mutex.
std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex rngMu;
  uint32_t r;
  {
    std::lock_guard g(rngMu);
    r = static_cast<uint32_t>(rng());
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*s_%d_%d_%08x", static_cast<int>(prefix.size()), prefix.data(),
                static_cast<int>(::getpid()), ++counter, r);
  return buf;
}

// Connects to the admin database, because a session can't drop the database it is in. FORCE ends
// sessions still open there, which would otherwise make the drop fail.
void dropDatabase(const std::string& name) {
  db::Conn admin(adminDSN());
  admin.execScript("DROP DATABASE IF EXISTS " + quoteIdent(name) + " WITH (FORCE)");
}

// Creates the migrated template once per cluster and schema version; other
// processes wait on the advisory lock and then find it ready.
const std::string& templateName() {
  static std::once_flag once;
  static std::string name;
  // If the build throws, call_once doesn't count as done and the next caller tries again. name is
  // set last, so it is never returned for a template that failed.
  std::call_once(once, [] {
    std::string tpl = "mirvak_tpl_" + migrationsDigest();
    db::Conn admin(adminDSN());
    admin.exec("SELECT pg_advisory_lock($1)", kTemplateLock);
    try {
      auto exists = admin.queryRow("SELECT 1 FROM pg_database WHERE datname = $1", tpl);
      if (!exists) {
        // Built under a temporary name and renamed when complete, so a
        // crash mid-way never leaves a half-migrated template behind.
        std::string building = tpl + "_build";
        admin.execScript("DROP DATABASE IF EXISTS " + quoteIdent(building) + " WITH (FORCE)");
        admin.execScript("CREATE DATABASE " + quoteIdent(building) + " TEMPLATE template0");
        {
          auto pool = db::Pool::create(dsnFor(building));
          db::Migrate(*pool);
          // PostgreSQL refuses to rename a database that has sessions, so the pool must be closed
          // before the ALTER below.
          pool->close();
        }
        admin.execScript("ALTER DATABASE " + quoteIdent(building) + " RENAME TO " + quoteIdent(tpl));
      }
    } catch (...) {
      admin.exec("SELECT pg_advisory_unlock($1)", kTemplateLock);
      throw;
    }
    admin.exec("SELECT pg_advisory_unlock($1)", kTemplateLock);
    name = tpl;
  });
  return name;
}

}  // namespace

std::string adminDSN() {
  const char* dsn = std::getenv("MIRVAK_TEST_PG");
  if (!dsn || !*dsn) {
    throw std::runtime_error(
        "MIRVAK_TEST_PG is not set: export it as a libpq connection string for a PostgreSQL "
        "superuser, e.g. \"host=127.0.0.1 port=55432 user=postgres dbname=postgres\"");
  }
  return dsn;
}

std::string dsnFor(const std::string& dbname) {
  std::string admin = adminDSN();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(admin.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    throw std::runtime_error("MIRVAK_TEST_PG: " + msg);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string_view(o->keyword) == "dbname") continue;
    out += o->keyword;
    out += '=';
    out += quoteConnValue(o->val);
    out += ' ';
  }
  PQconninfoFree(opts);
  out += "dbname=" + quoteConnValue(dbname);
  return out;
}

// Cloning needs a template nobody is connected to, which holds because templateName() closes its
// pool after migrating. The clone has the full schema without running a migration.
TestDB::TestDB() {
  const std::string& tpl = templateName();
  name_ = uniqueName("mirvak_t");
  {
    db::Conn admin(adminDSN());
    admin.execScript("CREATE DATABASE " + quoteIdent(name_) + " TEMPLATE " + quoteIdent(tpl) + " STRATEGY FILE_COPY");
  }
  dsn_ = dsnFor(name_);
  pool_ = db::Pool::create(dsn_);
}

// The pool goes first so that its connections end in order and aren't cut off by the forced drop.
// A failed drop is only printed, since an exception leaving a destructor would end the whole test
// program.
TestDB::~TestDB() {
  if (pool_) pool_->close();
  pool_.reset();
  try {
    dropDatabase(name_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testdb: drop %s: %s\n", name_.c_str(), e.what());
  }
}

// Copied from template0, so no migration has run here; the test gets a bare database and opens its
// own connections.
EmptyDB::EmptyDB() {
  name = uniqueName("mirvak_e");
  db::Conn admin(adminDSN());
  admin.execScript("CREATE DATABASE " + quoteIdent(name) + " TEMPLATE template0 STRATEGY FILE_COPY");
  dsn = dsnFor(name);
}

EmptyDB::~EmptyDB() {
  try {
    dropDatabase(name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testdb: drop %s: %s\n", name.c_str(), e.what());
  }
}

// Lets a test continue only once other sessions are really blocked, instead of sleeping for a
// guessed time. It polls every 5 ms for up to 10 seconds and counts sessions of this pool's
// database alone. The count comes before the deadline check, so the condition is tested at least
// once.
bool waitForLockWaiters(db::Pool& db, const LockWaiters& w) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (db.queryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock' AND pid <> $1 AND query LIKE $2",
                    w.exceptPID, w.queryLike)
            ->i64(0) >= w.atLeast)
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace mirvak::test
