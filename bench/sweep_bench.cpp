// Driver for bench/sweep.sh: one maintenance pass over the database named by
// the connection string, printing its wall time in seconds.
//
//   sweep_bench <dsn>
#include <chrono>
#include <cstdio>

#include "core/config.h"
#include "db/db.h"
#include "maintenance/sweeper.h"

int main(int argc, char** argv) {
  using namespace mirvak;
  if (argc != 2) {
    std::fprintf(stderr, "usage: sweep_bench <dsn>\n");
    return 2;
  }
  auto pool = db::Open(argv[1]);
  NotifyConfig nc;
  nc.BaseURL = "http://127.0.0.1:9";  // paging on: pages are queued, nobody delivers them here
  const auto start = std::chrono::steady_clock::now();
  maintenance::Sweep({}, *pool, std::chrono::hours(24 * 7), std::chrono::hours(6), nc);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  pool->close();
  return 0;
}
