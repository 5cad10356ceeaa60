#pragma once
// One libpq connection.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/querier.h"

typedef struct pg_conn PGconn;

namespace mirvak::db {

// Statements are prepared once per connection and reused by their text.
class Conn : public querier {
 public:
  explicit Conn(const std::string& dsn);  // throws Error
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  using querier::run;
  Result run(std::string_view sql, const Params& params, Planning planning) override;
  // Runs a text that may hold several statements, without parameters.
  void execScript(std::string_view sql);
  bool healthy() const;  // the server link is still up
  PGconn* raw() { return conn_; }
  std::chrono::steady_clock::time_point createdAt() const { return created_; }

 private:
  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point created_;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> statement name
};

}  // namespace mirvak::db
