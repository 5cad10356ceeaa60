#pragma once
// Transactions over a pooled connection.
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/metrics.h"
#include "db/pool.h"

namespace mirvak::db {

// A transaction: BEGIN on construction, ROLLBACK on destruction unless
// committed. A connection whose rollback failed is discarded.
class Tx : public querier {
 public:
  explicit Tx(Pool& pool, std::stop_token st = {});
  explicit Tx(PooledConn conn);
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  using querier::run;
  Result run(std::string_view sql, const Params& params, Planning planning) override;
  // Runs a text that may hold several statements, without parameters.
  void execScript(std::string_view sql);
  // Throws when the transaction had already failed (the server turns such a
  // COMMIT into a rollback).
  void commit();
  // Runs the statements and commits, in one round trip: for the last
  // writes of a transaction that holds row locks, so that others waiting
  // for them wait for no more network turns than needed. A failing
  // statement rolls everything back and is thrown. Statements with small
  // results only.
  void commitAfter(std::vector<Statement> statements);
  void rollback();
  // From now on, stopping st cancels the statement running on the server
  // and refuses every later statement and the commit with Error("canceled")
  // (SQLSTATE 57014): work whose requester gave up rolls back instead of
  // committing unseen. A connection that was sent a cancel request is
  // closed afterwards, so a late one cannot hit its next borrower.
  void cancelOn(std::stop_token st);

 private:
  struct Canceler;
  bool disarm();  // no cancel request from now on; true when one was sent
  void checkCanceled() const;
  PooledConn conn_;
  std::stop_token cancelToken_;
  std::shared_ptr<Canceler> canceler_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
  bool done_ = false;
  metrics::TxScope counted_;  // counts recorded meanwhile apply on commit only
};

}  // namespace mirvak::db
