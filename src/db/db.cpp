// The libpq wrapper: errors, parameters, results and one connection.
#include "db/db.h"

#include <libpq-fe.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include <fmt/format.h>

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

// Element of an array literal: always double-quoted so that NULL, braces,
// commas and spaces inside stay text.
void appendArrayElement(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// ---- errors ----------------------------------------------------------------

std::string sqlstateOf(const std::exception& e) {
  if (auto* de = dynamic_cast<const Error*>(&e); de && !de->sqlstate.empty()) return de->sqlstate;
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return sqlstateOf(inner);
    } catch (...) {
    }
  }
  return {};
}

bool isUniqueViolation(const std::exception& e) { return sqlstateOf(e) == "23505"; }

bool isUnavailable(const std::exception& e) {
  const std::string st = sqlstateOf(e);
  if (st.size() != 5) return false;
  // 08: connection exceptions; 53: the server is out of resources (too many
  // connections); 57P01-57P03: shut down, crashed, or not accepting yet.
  return st.starts_with("08") || st.starts_with("53") || st == "57P01" || st == "57P02" ||
         st == "57P03";
}

Error wrap(const std::string& prefix, const std::exception& cause) {
  return Error(prefix + ": " + cause.what(), sqlstateOf(cause));
}

void rethrowWrapped(const std::string& prefix) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw wrap(prefix, e);
  } catch (...) {
    throw Error(prefix + ": unknown error");
  }
}

// ---- parameters ------------------------------------------------------------

Param toParam(std::nullopt_t) { return Param{}; }
Param toParam(int64_t v) { return Param{std::to_string(v)}; }
Param toParam(int v) { return Param{std::to_string(v)}; }
Param toParam(bool v) { return Param{v ? "true" : "false"}; }
Param toParam(double v) {
  if (std::isnan(v)) return Param{"NaN"};
  if (std::isinf(v)) return Param{v > 0 ? "Infinity" : "-Infinity"};
  return Param{fmt::format("{}", v)};  // shortest text that reads back exactly
}
Param toParam(const std::string& v) { return Param{v}; }
Param toParam(std::string_view v) { return Param{std::string(v)}; }
Param toParam(const char* v) { return v ? Param{std::string(v)} : Param{}; }
Param toParam(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(v[i]);
  }
  out.push_back('}');
  return Param{std::move(out)};
}
Param toParam(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    appendArrayElement(out, v[i]);
  }
  out.push_back('}');
  return Param{std::move(out)};
}
Param toParam(const boost::json::value& v) { return Param{boost::json::serialize(v)}; }

// ---- rows and results --------------------------------------------------------

namespace {
[[noreturn]] void badColumn(int col, std::string_view what, std::string_view text) {
  throw Error(fmt::format("column {}: cannot read {:?} as {}", col, std::string(text), what));
}
[[noreturn]] void nullColumn(int col, std::string_view what) {
  throw Error(fmt::format("column {}: NULL read as {}", col, what));
}
}  // namespace

bool Row::isNull(int col) const { return PQgetisnull(res_.get(), row_, col) != 0; }

std::string_view Row::view(int col) const {
  return std::string_view(PQgetvalue(res_.get(), row_, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row_, col)));
}

int64_t Row::i64(int col) const {
  if (isNull(col)) nullColumn(col, "bigint");
  std::string_view s = view(col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) badColumn(col, "bigint", s);
  return v;
}

std::optional<int64_t> Row::opt_i64(int col) const {
  if (isNull(col)) return std::nullopt;
  return i64(col);
}

double Row::f64(int col) const {
  if (isNull(col)) nullColumn(col, "double");
  std::string_view s = view(col);
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) badColumn(col, "double", s);
  return v;
}

std::optional<double> Row::opt_f64(int col) const {
  if (isNull(col)) return std::nullopt;
  return f64(col);
}

bool Row::boolean(int col) const {
  if (isNull(col)) nullColumn(col, "boolean");
  std::string_view s = view(col);
  if (s == "t") return true;
  if (s == "f") return false;
  badColumn(col, "boolean", s);
}

std::string Row::text(int col) const { return std::string(view(col)); }

std::optional<std::string> Row::opt_text(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

boost::json::value Row::jsonb(int col) const {
  if (isNull(col)) return nullptr;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(view(col), ec);
  if (ec) badColumn(col, "json", view(col));
  return v;
}

Result::Result(std::shared_ptr<PGresult> res) : res_(std::move(res)) {}

int Result::size() const { return res_ ? PQntuples(res_.get()) : 0; }

int64_t Result::affected() const {
  if (!res_) return 0;
  std::string_view s = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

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

Result Conn::run(std::string_view sql, const Params& params) {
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
  if (it == prepared_.end() && prepared_.size() >= kMaxPrepared) {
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
