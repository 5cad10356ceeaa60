// One libpq connection: statements prepared once, errors with SQLSTATE.
#include "db/conn.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "db/error.h"

namespace mirvak::db {

namespace {

// Above this many distinct statement texts a connection stops preparing new
// ones (texts built at run time, such as IN lists, could otherwise grow the
// server-side cache without bound) and runs them unnamed.
constexpr size_t kMaxPrepared = 1000;

// Statement names are never reused, even after one is forgotten.
std::atomic<uint64_t> gStatementSerial{0};

std::string firstLine(const char* msg) {
  std::string_view s = msg ? msg : "";
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Turns a failed result into an Error: primary message and SQLSTATE only.
// A result from a broken link carries no primary field; the connection's
// own message is used then.
Error errorFrom(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg = primary ? std::string(primary) : std::string{};
  if (msg.empty() && res) msg = firstLine(PQresultErrorMessage(res));
  if (msg.empty() && conn) msg = firstLine(PQerrorMessage(conn));
  if (msg.empty()) msg = "unknown database error";
  std::string code = state ? state : "";
  // A link that broke mid-statement carries no SQLSTATE; name it as the
  // server would, so callers can tell an outage from a refusal.
  if (code.empty() && conn && PQstatus(conn) == CONNECTION_BAD) code = "08006";
  return Error(msg, std::move(code));
}

std::shared_ptr<PGresult> own(PGresult* r) { return std::shared_ptr<PGresult>(r, PQclear); }

void checkResult(PGconn* conn, const std::shared_ptr<PGresult>& res) {
  if (!res) throw errorFrom(conn, nullptr);
  switch (PQresultStatus(res.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return;
    default:
      throw errorFrom(conn, res.get());
  }
}

}  // namespace

// ---- connection ----------------------------------------------------------------

Conn::Conn(const std::string& dsn) : created_(std::chrono::steady_clock::now()) {
  // The DSN (URL or key=value) is expanded from "dbname"; our texts are
  // UTF-8 whatever the server's default client encoding.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* vals[] = {dsn.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, vals, 1);
  if (!conn_) throw Error("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    Error err(firstLine(PQerrorMessage(conn_)), "08001");
    PQfinish(conn_);
    conn_ = nullptr;
    throw err;
  }
  // Server notices (warnings) would reach standard error as multi-line
  // text; nothing here acts on them.
  PQsetNoticeReceiver(conn_, [](void*, const PGresult*) {}, nullptr);
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

bool Conn::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

Result Conn::run(std::string_view sql, const Params& params, Planning planning) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (p.text && p.text->find('\0') != std::string::npos) {
      // libpq would cut the text at the NUL and store a shorter value.
      throw Error("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
    }
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  const int n = static_cast<int>(params.size());

  std::string key(sql);
  auto it = prepared_.find(key);
  // The unnamed statement is planned for the values it runs with.
  if (planning == Planning::perExecution || (it == prepared_.end() && prepared_.size() >= kMaxPrepared)) {
    auto res = own(PQexecParams(conn_, key.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0));
    checkResult(conn_, res);
    return Result(res);
  }
  if (it == prepared_.end()) {
    std::string name = "mirvak_" + std::to_string(++gStatementSerial);
    auto res = own(PQprepare(conn_, name.c_str(), key.c_str(), 0, nullptr));
    checkResult(conn_, res);
    it = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  auto res = own(PQexecPrepared(conn_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0));
  if (res && PQresultStatus(res.get()) == PGRES_FATAL_ERROR) {
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    // The statement is gone from the server (DEALLOCATE/DISCARD): forget it
    // so that the next call prepares it again.
    if (state && std::strcmp(state, "26000") == 0) prepared_.erase(it);
  }
  checkResult(conn_, res);
  return Result(res);
}

void Conn::execScript(std::string_view sql) {
  std::string text(sql);
  auto res = own(PQexec(conn_, text.c_str()));
  checkResult(conn_, res);
}

}  // namespace mirvak::db
