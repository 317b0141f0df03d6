// The index's sort: the system's quicksort, exchange for exchange, made
// to run on the ranks of the keys so that it stays fast on every order,
// with the pool of threads and the working blocks the index's operations
// share.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocks.h"

namespace neb {

/// A block of n plain values that is not cleared when made, so that the
/// threads filling it are the first to touch its pages, each its share:
/// first touches of fresh memory cost more than the filling itself. Large
/// blocks are mapped where huge pages can back them, which makes those
/// first touches cheap as well.
template <typename T>
class Block {
 public:
  Block() = default;
  explicit Block(size_t n) : size_(n) {
    if (n == 0) return;
    if (n * sizeof(T) >= platform::kLargeBlockMinimum)
      data_ = reinterpret_cast<T*>(platform::LargeBlockAllocate(n * sizeof(T), reserved_));
    if (!data_) data_ = new T[n];
  }
  Block(const Block& other) : Block(other.size_) {
    if (size_ > 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }
  Block& operator=(const Block& other) {
    Block copy(other);
    swap(copy);
    return *this;
  }
  Block(Block&& other) noexcept { swap(other); }
  Block& operator=(Block&& other) noexcept {
    Block gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~Block() {
    if (reserved_ > 0)
      platform::LargeBlockFree(reinterpret_cast<uint8_t*>(data_), reserved_);
    else
      delete[] data_;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t k) { return data_[k]; }
  const T& operator[](size_t k) const { return data_[k]; }
  void swap(Block& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(reserved_, other.reserved_);
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;  // bytes mapped, or 0 when the block is the heap's
};

// ---- threads -----------------------------------------------------------

/// Threads at most at work at once: one a core, up to 16.
unsigned MostThreads();
/// Items per thread below which work stays on one thread.
size_t ThreadGrain();
/// Sets that grain (16,384 when the program starts).
void SetThreadGrain(size_t items);
/// Threads to share `items` among: a power of two, at most MostThreads(),
/// each with at least the grain to do.
unsigned TasksFor(size_t items);
/// Threads to share one pass over `items` among where any number will do:
/// one a core, each with at least a quarter of the grain. A pass over
/// memory goes faster on every core than on the largest power of two.
unsigned SharesFor(size_t items);
/// Where task t of `tasks` begins in n items.
size_t TaskStart(size_t n, unsigned tasks, unsigned t);

/// Worker threads for the tasks of one index, started when a job first
/// asks for them (starting a thread costs more here than most tasks do, so
/// they serve every job of the index) and ended with it. A job's caller
/// does its first task and then any that no worker has taken, so a job
/// ends even when every worker is busy, and a task may run jobs too.
class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_waiting_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  /// Runs work(t) for t = 0 .. tasks - 1 and returns when all are done.
  template <typename Work>
  void Run(unsigned tasks, const Work& work) {
    // A worker runs its own copy of the work: the caller's stack, where
    // the work lies, shares cache lines with what the caller's own task
    // writes, and reading through it would stall every worker on them.
    Job job{&work,
            [](const void* w, unsigned t) {
              const Work copy(*static_cast<const Work*>(w));
              copy(t);
            },
            tasks};
    if (tasks > 1) {
      unsigned wake = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        StartWorkers(tasks - 1);
        jobs_.push_back(&job);
        wake = std::min(tasks - 1, idle_);
      }
      // One waiting worker a task, not all of them: the rest would only
      // wake to find nothing left and sleep again.
      for (unsigned k = 0; k < wake; ++k) work_waiting_.notify_one();
      job_done_.notify_all();  // workers waiting on their own jobs help too
    }
    for (unsigned t = 0; t < tasks; t = Claim(job)) {
      work(t);
      Finish(job);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
    // A worker that waits for its job runs other jobs' tasks meanwhile: the
    // parts of a sort wait for their halves, and a worker that only waited
    // would leave its core idle. Other callers just wait, and so does a
    // worker already helping, which bounds how deep its stack grows.
    const bool helps = serving_ == this && !helping_;
    while (job.Done != job.Count) {
      Job* other = helps ? Unclaimed() : nullptr;
      if (!other) {
        job_done_.wait(lock);
        continue;
      }
      const unsigned t = other->Next++;
      lock.unlock();
      helping_ = true;
      other->Call(other->Work, t);
      helping_ = false;
      Finish(*other);
      lock.lock();
    }
  }

 private:
  struct Job {
    const void* Work;
    void (*Call)(const void* work, unsigned t);
    unsigned Count;
    unsigned Next = 1;  // task 0 is the caller's; both under the mutex
    unsigned Done = 0;
  };

  /// Starts workers until `wanted` of them wait for work, within the most
  /// a pool has (fewer when no more can be started: the callers then do
  /// more themselves). Called under the mutex.
  void StartWorkers(unsigned wanted) {
    while (idle_ < wanted && workers_.size() + 1 < MostThreads()) {
      try {
        workers_.emplace_back(&TaskPool::Serve, this);
        ++idle_;
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  /// A job with a task nobody has taken yet, or null. Called under the
  /// mutex.
  Job* Unclaimed() {
    for (Job* job : jobs_)
      if (job->Next < job->Count) return job;
    return nullptr;
  }

  /// The next task of job nobody has, or job.Count when none is left.
  unsigned Claim(Job& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    return job.Next < job.Count ? job.Next++ : job.Count;
  }

  void Finish(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++job.Done;
    }
    job_done_.notify_all();  // touches the pool only: the job may be gone
  }

  void Serve() {
    serving_ = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_waiting_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing is left to do
      Job& job = *jobs_.front();
      if (job.Next >= job.Count) {
        jobs_.pop_front();
        continue;
      }
      const unsigned t = job.Next++;
      --idle_;
      lock.unlock();
      job.Call(job.Work, t);
      Finish(job);
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable work_waiting_;
  std::condition_variable job_done_;
  std::deque<Job*> jobs_;
  std::vector<std::thread> workers_;
  unsigned idle_ = 0;  // workers not running a task
  static inline thread_local const TaskPool* serving_ = nullptr;  // the worker's pool
  static inline thread_local bool helping_ = false;  // running another job's task while waiting
  bool stop_ = false;
};

/// The index's pool, made at its first use; a copy of an index starts
/// without one.
class PoolHolder {
 public:
  PoolHolder() = default;
  PoolHolder(const PoolHolder&) {}
  PoolHolder& operator=(const PoolHolder&) { return *this; }
  ~PoolHolder() = default;

  TaskPool& Get() {
    if (!pool_) pool_ = std::make_unique<TaskPool>();
    return *pool_;
  }

 private:
  std::unique_ptr<TaskPool> pool_;
};

/// Runs work(t) for t = 0 .. tasks - 1, on the pool's workers and the
/// caller's thread; returns when every task is done.
template <typename Work>
void RunTasks(TaskPool& pool, unsigned tasks, const Work& work) {
  pool.Run(tasks, work);
}

// ---- the sort ------------------------------------------------------------

/// a < b as unsigned bytes over len bytes.
bool KeyLess(const uint8_t* a, const uint8_t* b, size_t len);

/// The entries a sort works on: Count entries of EntrySize bytes, each
/// starting with a key of KeyLength bytes.
struct EntryArea {
  Block<uint8_t>& Entries;
  size_t Count;
  size_t EntrySize;
  size_t KeyLength;
  /// Working memory for the sort, made ahead where it could be brought in
  /// on several threads at once (SortScratchBytes of it), or null; a sort
  /// of the whole area takes it.
  Block<uint8_t>* Scratch = nullptr;
};

/// Bytes of working memory a sort of `count` entries of `entry_size`
/// bytes takes.
size_t SortScratchBytes(size_t count, size_t entry_size);

/// Scan steps the plain procedure may take before its tree search takes
/// over: about twice what a shuffled order needs.
int64_t ScanBudget(int64_t n);

/// Sorts entries lo..hi of the area by key, leaving them in the order the
/// system's quicksort leaves them; switches to the tree search after
/// `budget` plain scan steps (at once when budget <= 0), which never
/// changes the result. `threads` lets parts run at once on the pool.
void SortEntryArea(TaskPool& pool, const EntryArea& area, int64_t lo, int64_t hi, int64_t budget,
                   bool threads);

}  // namespace neb
