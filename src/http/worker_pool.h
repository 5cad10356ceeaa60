#pragma once
// The handler threads: a plain queue of jobs. Handlers block on the
// database, so they run here and never on the thread that owns the sockets.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvak {

class WorkerPool {
 public:
  // Every thread takes jobs as they come (at least one thread).
  explicit WorkerPool(int threads);
  // At most `threads`, of which `steady` take jobs as they come. The others
  // stay asleep until a job has waited `patience` in the queue, that is
  // until the steady ones are held up (a database that stalls): jobs that
  // only queue for a moment do not each cost a thread that would wait on
  // something else (the database pool) and a wake-up more.
  WorkerPool(int threads, int steady, std::chrono::milliseconds patience);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A worker is woken only when one is asleep and fewer than `steady` are
  // awake; a busy worker takes the next job without sleeping.
  void post(std::function<void()> job);
  // Runs every job already posted, then ends the threads. Idempotent.
  void join();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> run;
    Clock::time_point since;
  };
  void run(bool asleep);  // asleep: a thread beyond the steady ones, waiting to be woken
  void supervise();       // wakes the others for jobs that waited their patience

  std::mutex mu_;
  std::condition_variable cv_;       // sleeping workers wait for a ticket
  std::condition_variable superCv_;  // the supervisor
  std::deque<Job> q_;
  int steady_;
  std::chrono::milliseconds patience_;
  int awake_ = 0;           // workers not waiting for a ticket
  int sleeping_ = 0;        // workers waiting for a ticket
  int tickets_ = 0;         // wake-ups given and not yet taken
  bool superIdle_ = false;  // the supervisor waits for a job to time
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mirvak
