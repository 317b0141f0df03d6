// The run's worker threads: one pool, made once a run for the cores the
// process really has and handed to every phase that works on threads. It
// runs split work on its threads and the caller's, and long jobs (writers,
// parsers) on threads of their own; a thread that ends a job serves the
// next, so a run starts few. Made for one core, it starts no thread at all.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace neb::platform {

class Pool {
 public:
  /// A pool for `cores` cores (at least 1): split work runs on at most that
  /// many threads, the callers' among them, up to 16.
  explicit Pool(unsigned cores);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  /// Ends the threads; every long job must have been joined.
  ~Pool();

  /// The cores the pool was made for.
  unsigned Cores() const { return cores_; }
  /// Threads at most at work at once on split work: one a core, up to 16.
  unsigned MostThreads() const { return most_; }
  /// Items per thread below which split work stays on one thread.
  size_t Grain() const { return grain_; }
  /// Sets that grain (16,384 when the pool is made), for tests that split
  /// small work.
  void SetGrain(size_t items) { grain_ = std::max<size_t>(1, items); }
  /// Threads started so far.
  size_t ThreadsStarted() const;

  /// Runs work(t) for t = 0 .. tasks - 1 and returns when all are done. The
  /// caller does task 0 and then any that no thread has taken, so the work
  /// ends even when no thread is free, and a task may split work itself.
  template <typename Work>
  void Run(unsigned tasks, const Work& work);

  /// A long job on a thread of its own, from Start to Join.
  struct Job;
  /// Starts `job` on a thread of the pool; null when the pool has no thread
  /// to give (made for one core, or the system has none), and the caller
  /// then does the work itself.
  Job* Start(std::function<void()> job);
  /// Waits until the job has returned; its thread serves the pool again. A
  /// null job is no error.
  void Join(Job*& job);

 private:
  struct Split {
    const void* Work;
    void (*Call)(const void* work, unsigned t);
    unsigned Count;
    unsigned Next = 1;  // task 0 is the caller's; both under the mutex
    unsigned Done = 0;
  };
  struct Worker {
    std::thread Thread;
    std::thread::id Id;
    bool Helping = false;  // runs another split's task while it waits
  };

  void Post(Split& split);
  void Wait(Split& split);
  void StartWorkers(unsigned wanted);
  bool StartWorker();
  Split* Unclaimed();
  unsigned Claim(Split& split);
  void Finish(Split& split);
  Worker* Self();
  void Serve(size_t index);
  void ForgetThreadsAfterFork();

  const unsigned cores_;
  const unsigned most_;
  size_t grain_ = size_t{1} << 14;
  mutable std::mutex mutex_;
  // Held apart so that a forked process can leave its parent's waiters on
  // them behind.
  std::unique_ptr<std::condition_variable> work_waiting_ = std::make_unique<std::condition_variable>();
  std::unique_ptr<std::condition_variable> done_ = std::make_unique<std::condition_variable>();
  std::deque<Split*> splits_;
  std::deque<Job*> jobs_;  // long jobs no thread has taken yet
  std::deque<Worker> workers_;
  unsigned idle_ = 0;       // threads waiting for work
  unsigned long_jobs_ = 0;  // threads on long jobs
  bool stop_ = false;
  int owner_ = 0;  // the process whose threads these are
};

/// Threads to share `items` among: a power of two, at most the pool's
/// most, each with at least the grain to do.
unsigned TasksFor(const Pool& pool, size_t items);
/// Threads to share one pass over `items` among where any number will do:
/// four shares a thread, each with at least a quarter of the grain. A pass
/// over memory goes faster on every core than on the largest power of two.
unsigned SharesFor(const Pool& pool, size_t items);
/// Where task t of `tasks` begins in n items.
size_t TaskStart(size_t n, unsigned tasks, unsigned t);

template <typename Work>
void Pool::Run(unsigned tasks, const Work& work) {
  // A thread runs its own copy of the work: the caller's stack, where the
  // work lies, shares cache lines with what the caller's own task writes,
  // and reading through it would stall every thread on them.
  Split split{&work,
              [](const void* w, unsigned t) {
                const Work copy(*static_cast<const Work*>(w));
                copy(t);
              },
              tasks};
  if (tasks > 1 && most_ > 1) Post(split);
  for (unsigned t = 0; t < tasks; t = Claim(split)) {
    work(t);
    Finish(split);
  }
  Wait(split);
}

}  // namespace neb::platform
