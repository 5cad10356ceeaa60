// One libpq connection: statements prepared once, errors with SQLSTATE.
#include "db/conn.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstring>
#include <optional>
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
  // UTF-8 whatever the server's default client encoding. The keys before
  // it are defaults that the DSN overrides: libpq would wait for a host that
  // takes no connections (switched off, cut off) until the kernel gives up,
  // minutes, before it tries the next host of a multi-host DSN; and a
  // connection whose server vanished would stay open, unnoticed, for as long.
  const char* keys[] = {"connect_timeout",  "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "dbname",          "client_encoding",     nullptr};
  const char* vals[] = {"5", "30", "10", "3", "30000", dsn.c_str(), "UTF8", nullptr};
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
  PQsetNoticeReceiver(
      conn_, [](void*, const PGresult*) {}, nullptr);
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

void Conn::checkLink() const {
  if (broken_) throw Error("connection lost in a batch", "08006");
}

bool Conn::healthy() const { return conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK; }

namespace {

std::vector<const char*> valuesOf(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    if (p.text && p.text->find('\0') != std::string::npos) {
      // libpq would cut the text at the NUL and store a shorter value.
      throw Error("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
    }
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  return values;
}

}  // namespace

Result Conn::run(std::string_view sql, const Params& params, Planning planning) {
  checkLink();
  const std::vector<const char*> values = valuesOf(params);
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

std::vector<Result> Conn::runPipeline(const std::vector<Statement>& statements) {
  checkLink();
  std::vector<std::vector<const char*>> values;
  values.reserve(statements.size());
  for (const Statement& st : statements) values.push_back(valuesOf(st.params));
  if (PQenterPipelineMode(conn_) != 1) throw errorFrom(conn_, nullptr);

  // What was sent, in order: a statement (its result is returned) or the
  // preparation of a new statement text (kept once the server took it).
  struct sent {
    size_t statement;
    std::optional<std::pair<std::string, std::string>> preparation;  // sql, name
  };
  std::vector<sent> order;
  std::unordered_map<std::string, std::string> preparing;  // new texts of this batch -> name
  // A link that failed mid-batch is in an unknown state: nothing more goes
  // over it, and the pool closes it.
  auto lost = [this](const PGresult* res) -> Error {
    broken_ = true;
    Error err = errorFrom(conn_, res);
    return Error(err.what(), "08006");
  };
  for (size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    const int n = static_cast<int>(st.params.size());
    std::string key(st.sql);
    auto it = prepared_.find(key);
    auto inBatch = preparing.find(key);
    int ok;
    if (st.planning == Planning::perExecution ||
        (it == prepared_.end() && inBatch == preparing.end() && prepared_.size() >= kMaxPrepared)) {
      ok = PQsendQueryParams(conn_, key.c_str(), n, nullptr, values[i].data(), nullptr, nullptr, 0);
    } else {
      std::string name;
      if (it != prepared_.end()) {
        name = it->second;
      } else if (inBatch != preparing.end()) {
        name = inBatch->second;  // prepared earlier in this batch
      } else {
        name = "mirvak_" + std::to_string(++gStatementSerial);
        if (PQsendPrepare(conn_, name.c_str(), key.c_str(), 0, nullptr) != 1) throw lost(nullptr);
        order.push_back({i, std::make_pair(key, name)});
        preparing.emplace(key, name);
      }
      ok = PQsendQueryPrepared(conn_, name.c_str(), n, values[i].data(), nullptr, nullptr, 0);
    }
    if (ok != 1) throw lost(nullptr);
    order.push_back({i, std::nullopt});
  }
  if (PQpipelineSync(conn_) != 1) throw lost(nullptr);

  std::vector<Result> results(statements.size());
  std::optional<Error> first;
  for (const sent& s : order) {
    std::shared_ptr<PGresult> res = own(PQgetResult(conn_));
    if (!res) throw lost(nullptr);
    // Each command's results end with a null one.
    while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_PIPELINE_ABORTED) continue;  // skipped after an earlier failure
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      if (PQstatus(conn_) == CONNECTION_BAD) throw lost(res.get());
      if (!first) first = errorFrom(conn_, res.get());
      continue;
    }
    if (s.preparation) prepared_.insert(*s.preparation);
    else results[s.statement] = Result(res);
  }
  // The sync's own result closes the batch.
  std::shared_ptr<PGresult> sync = own(PQgetResult(conn_));
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1)
    throw lost(sync.get());
  if (first) throw *first;
  return results;
}

void Conn::execScript(std::string_view sql) {
  checkLink();
  std::string text(sql);
  auto res = own(PQexec(conn_, text.c_str()));
  checkResult(conn_, res);
}

}  // namespace mirvak::db
