// Transactions: rolled back on every early exit, a failed commit reported.
#include "db/tx.h"

#include <libpq-fe.h>

#include "db/error.h"

namespace mirvak::db {

Tx::Tx(Pool& pool, std::stop_token st) : Tx(pool.acquire(st)) {}

Tx::Tx(PooledConn conn) : conn_(std::move(conn)) {
  if (!conn_) throw Error("transaction without a connection");
  conn_.conn().execScript("BEGIN");
}

Tx::~Tx() {
  if (done_ || !conn_) return;
  try {
    rollback();
  } catch (...) {
    // rollback() has already discarded the connection.
  }
}

Result Tx::run(std::string_view sql, const Params& params) {
  if (done_ || !conn_) throw Error("transaction already finished");
  return conn_.run(sql, params);
}

void Tx::execScript(std::string_view sql) {
  if (done_ || !conn_) throw Error("transaction already finished");
  conn_.conn().execScript(sql);
}

void Tx::commit() {
  if (done_ || !conn_) throw Error("transaction already finished");
  done_ = true;
  // COMMIT of a transaction that has already failed ends it as a rollback
  // and still reports success; the caller's work would be lost silently.
  bool failed = PQtransactionStatus(conn_.conn().raw()) == PQTRANS_INERROR;
  try {
    conn_.conn().execScript("COMMIT");
  } catch (...) {
    counted_.discard();
    if (!conn_.conn().healthy()) conn_.discard();
    conn_ = PooledConn{};
    throw;
  }
  conn_ = PooledConn{};
  if (failed) {
    counted_.discard();
    throw Error("commit unexpectedly resulted in rollback");
  }
  counted_.commit();
}

void Tx::rollback() {
  if (done_ || !conn_) return;
  done_ = true;
  counted_.discard();
  try {
    conn_.conn().execScript("ROLLBACK");
  } catch (...) {
    conn_.discard();
    throw;
  }
  if (PQtransactionStatus(conn_.conn().raw()) != PQTRANS_IDLE) conn_.discard();
  conn_ = PooledConn{};
}

}  // namespace mirvak::db
