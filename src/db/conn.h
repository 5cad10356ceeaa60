#pragma once
// One libpq connection.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // Sends the statements and one sync together (libpq's pipeline mode) and
  // waits once: one round trip for all. They run in order; after a failure
  // the rest are skipped, and the first failure is thrown once every result
  // has been read. For statements with small results: nothing is read
  // until all are sent.
  std::vector<Result> runPipeline(const std::vector<Statement>& statements);
  bool healthy() const;  // the server link is still up
  PGconn* raw() { return conn_; }
  std::chrono::steady_clock::time_point createdAt() const { return created_; }

 private:
  PGconn* conn_ = nullptr;
  bool broken_ = false;    // a batch failed on the link: its state is unknown
  void checkLink() const;  // refuses a link broken_ by a batch
  std::chrono::steady_clock::time_point created_;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> statement name
};

}  // namespace mirvak::db
