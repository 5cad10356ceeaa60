#pragma once
// Transactions over a pooled connection.
#include <stop_token>
#include <string_view>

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

  Result run(std::string_view sql, const Params& params) override;
  // Runs a text that may hold several statements, without parameters.
  void execScript(std::string_view sql);
  // Throws when the transaction had already failed (the server turns such a
  // COMMIT into a rollback).
  void commit();
  void rollback();

 private:
  PooledConn conn_;
  bool done_ = false;
  metrics::TxScope counted_;  // counts recorded meanwhile apply on commit only
};

}  // namespace mirvak::db
