// Transactions: rolled back on every early exit, a failed commit reported.
#include "db/tx.h"

#include <libpq-fe.h>

#include <mutex>
#include <thread>

#include "db/error.h"

namespace mirvak::db {

// The cancel handle of the transaction's connection, shared with the
// thread that sends the request.
struct Tx::Canceler {
  explicit Canceler(PGcancel* h) : handle(h) {}
  ~Canceler() { PQfreeCancel(handle); }
  PGcancel* handle;
  std::mutex mu;
  bool live = true;
  bool sent = false;
};

Tx::Tx(Pool& pool, std::stop_token st) : Tx(pool.acquire(st)) {}

Tx::Tx(PooledConn conn) : conn_(std::move(conn)) {
  if (!conn_) throw Error("transaction without a connection");
  conn_.conn().execScript("BEGIN");
}

Tx::~Tx() {
  if (done_ || !conn_) {
    onStop_.reset();
    return;
  }
  try {
    rollback();
  } catch (...) {
    // rollback() has already discarded the connection.
  }
}

void Tx::cancelOn(std::stop_token st) {
  if (done_ || !conn_) throw Error("transaction already finished");
  PGcancel* raw = PQgetCancel(conn_.conn().raw());
  if (!raw) throw Error("cancel handle: out of memory");
  cancelToken_ = st;
  canceler_ = std::make_shared<Canceler>(raw);
  onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(st, std::function<void()>([c = canceler_] {
                                                                          // The stop comes from whoever gave up (the
                                                                          // server's I/O thread); the request opens a
                                                                          // connection of its own, so it goes on a
                                                                          // thread of its own. With no statement
                                                                          // running the server ignores it, and the next
                                                                          // statement checks the token.
                                                                          std::thread([c] {
                                                                            std::lock_guard lock(c->mu);
                                                                            if (!c->live) return;
                                                                            char err[256];
                                                                            PQcancel(c->handle, err, sizeof err);
                                                                            c->sent = true;
                                                                          }).detach();
                                                                        }));
}

bool Tx::disarm() {
  onStop_.reset();
  if (!canceler_) return false;
  std::lock_guard lock(canceler_->mu);  // waits for a request being sent
  canceler_->live = false;
  return canceler_->sent;
}

void Tx::checkCanceled() const {
  if (cancelToken_.stop_requested()) throw Error("canceled", "57014");
}

Result Tx::run(std::string_view sql, const Params& params, Planning planning) {
  if (done_ || !conn_) throw Error("transaction already finished");
  checkCanceled();
  return conn_.run(sql, params, planning);
}

void Tx::execScript(std::string_view sql) {
  if (done_ || !conn_) throw Error("transaction already finished");
  conn_.conn().execScript(sql);
}

void Tx::commit() {
  if (done_ || !conn_) throw Error("transaction already finished");
  if (disarm() || cancelToken_.stop_requested()) {
    rollback();
    throw Error("canceled", "57014");
  }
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

void Tx::commitAfter(std::vector<Statement> statements) {
  if (done_ || !conn_) throw Error("transaction already finished");
  checkCanceled();
  if (PQtransactionStatus(conn_.conn().raw()) == PQTRANS_INERROR) {
    rollback();
    throw Error("commit unexpectedly resulted in rollback");
  }
  statements.push_back(Statement{"COMMIT", {}});
  // The statements stay cancellable; a cancel that reaches the server while
  // it commits is ignored there.
  try {
    conn_.conn().runPipeline(statements);
  } catch (...) {
    // Whatever failed, COMMIT did not run after it: the transaction is
    // rolled back (and the connection closed when its state is unknown).
    try {
      rollback();
    } catch (...) {
    }
    if (cancelToken_.stop_requested()) throw Error("canceled", "57014");
    throw;
  }
  done_ = true;
  // A cancel request sent meanwhile could still arrive: this connection
  // must not serve anybody else.
  if (disarm()) conn_.discard();
  conn_ = PooledConn{};
  counted_.commit();
}

void Tx::rollback() {
  if (done_ || !conn_) return;
  const bool canceled = disarm();
  done_ = true;
  counted_.discard();
  try {
    conn_.conn().execScript("ROLLBACK");
  } catch (...) {
    conn_.discard();
    throw;
  }
  if (canceled || PQtransactionStatus(conn_.conn().raw()) != PQTRANS_IDLE) conn_.discard();
  conn_ = PooledConn{};
}

}  // namespace mirvak::db
