// The pool's threads serve split work and long jobs alike, under one lock
// that nobody holds while work runs. A thread that waits for its own split
// runs other splits' tasks meanwhile: the parts of a sort wait for their
// halves, and a thread that only waited would leave its core idle.
#include "platform/pool.h"

#include <unistd.h>

#include <system_error>

namespace neb::platform {

namespace {
constexpr unsigned kMostThreads = 16;
// Shares of a pass a thread: a thread the machine keeps waiting then holds
// up only a small share, which the others take over.
constexpr unsigned kSharesPerThread = 4;
}  // namespace

struct Pool::Job {
  std::function<void()> Work;
  bool Done = false;
};

Pool::Pool(unsigned cores)
    : cores_(std::max(1u, cores)), most_(std::clamp(cores_, 1u, kMostThreads)), owner_(getpid()) {}

/// A process forked from the pool's (a test that expects an end) has none
/// of its threads: it starts its own. Called under the mutex.
void Pool::ForgetThreadsAfterFork() {
  if (getpid() == owner_) return;
  owner_ = getpid();
  // Their objects stay: ending a thread that is not there would end the
  // process.
  new std::deque<Worker>(std::move(workers_));
  workers_.clear();
  // Their waits on the conditions would hold up every wake-up here.
  work_waiting_.release();
  work_waiting_ = std::make_unique<std::condition_variable>();
  done_.release();
  done_ = std::make_unique<std::condition_variable>();
  jobs_.clear();
  splits_.clear();
  idle_ = 0;
  long_jobs_ = 0;
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_waiting_->notify_all();
  for (Worker& w : workers_) w.Thread.join();
}

size_t Pool::ThreadsStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

void Pool::Post(Split& split) {
  unsigned wake = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetThreadsAfterFork();
    StartWorkers(split.Count - 1);
    splits_.push_back(&split);
    wake = std::min<unsigned>(split.Count - 1, idle_ - static_cast<unsigned>(jobs_.size()));
  }
  // One waiting thread a task, not all of them: the rest would only wake
  // to find nothing left and sleep again.
  for (unsigned k = 0; k < wake; ++k) work_waiting_->notify_one();
  done_->notify_all();  // threads waiting on their own splits help too
}

void Pool::Wait(Split& split) {
  std::unique_lock<std::mutex> lock(mutex_);
  splits_.erase(std::remove(splits_.begin(), splits_.end(), &split), splits_.end());
  // Other callers just wait, and so does a thread already helping, which
  // bounds how deep its stack grows.
  Worker* self = split.Done != split.Count ? Self() : nullptr;
  const bool helps = self && !self->Helping;
  while (split.Done != split.Count) {
    Split* other = helps ? Unclaimed() : nullptr;
    if (!other) {
      done_->wait(lock);
      continue;
    }
    const unsigned t = other->Next++;
    self->Helping = true;
    lock.unlock();
    other->Call(other->Work, t);
    Finish(*other);
    lock.lock();
    self->Helping = false;
  }
}

/// Starts threads until `wanted` of them wait for work, within the most
/// that split work has (fewer when no more can be started: the callers then
/// do more themselves). Called under the mutex.
void Pool::StartWorkers(unsigned wanted) {
  // Threads promised to long jobs not yet taken serve no split.
  while (idle_ - jobs_.size() < wanted && workers_.size() - long_jobs_ + 1 < most_)
    if (!StartWorker()) return;
}

bool Pool::StartWorker() {
  try {
    workers_.emplace_back();
    workers_.back().Thread = std::thread(&Pool::Serve, this, workers_.size() - 1);
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  ++idle_;
  return true;
}

Pool::Split* Pool::Unclaimed() {
  for (Split* split : splits_)
    if (split->Next < split->Count) return split;
  return nullptr;
}

unsigned Pool::Claim(Split& split) {
  std::lock_guard<std::mutex> lock(mutex_);
  return split.Next < split.Count ? split.Next++ : split.Count;
}

void Pool::Finish(Split& split) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = ++split.Done == split.Count;
  }
  // Only the last task ends a wait: a wake-up for each would send every
  // waiter back to sleep many times. New work wakes the helpers in Post.
  if (last) done_->notify_all();  // touches the pool only: the split may be gone
}

/// The calling thread's entry when it is one of the pool's. Called under
/// the mutex.
Pool::Worker* Pool::Self() {
  const std::thread::id me = std::this_thread::get_id();
  for (Worker& w : workers_)
    if (w.Id == me) return &w;
  return nullptr;
}

Pool::Job* Pool::Start(std::function<void()> work) {
  if (cores_ == 1) return nullptr;  // on one core a thread only takes turns
  Job* job = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetThreadsAfterFork();
    if (idle_ <= jobs_.size() && !StartWorker()) return nullptr;
    job = new Job{std::move(work)};
    jobs_.push_back(job);
    // Counted at once, so that split work started meanwhile finds threads
    // enough beside it.
    ++long_jobs_;
  }
  work_waiting_->notify_all();
  return job;
}

void Pool::Join(Job*& job) {
  if (!job) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_->wait(lock, [&] { return job->Done; });
  lock.unlock();
  delete job;
  job = nullptr;
}

void Pool::Serve(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  Worker& self = workers_[index];
  self.Id = std::this_thread::get_id();
  for (;;) {
    work_waiting_->wait(lock, [&] { return stop_ || !jobs_.empty() || Unclaimed(); });
    if (!jobs_.empty()) {
      Job* job = jobs_.front();
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job->Work();
      lock.lock();
      job->Done = true;
      --long_jobs_;
      ++idle_;
      done_->notify_all();
      continue;
    }
    Split* split = Unclaimed();
    if (!split) return;  // stopping, and nothing is left to do
    const unsigned t = split->Next++;
    --idle_;
    lock.unlock();
    split->Call(split->Work, t);
    Finish(*split);
    lock.lock();
    ++idle_;
  }
}

unsigned TasksFor(const Pool& pool, size_t items) {
  const unsigned cores = pool.MostThreads();
  const size_t grain = pool.Grain();
  unsigned tasks = 1;
  while (tasks * 2 <= cores && items / (tasks * 2) >= grain) tasks *= 2;
  return tasks;
}

unsigned SharesFor(const Pool& pool, size_t items) {
  const size_t share = std::max<size_t>(1, pool.Grain() / 4);
  return static_cast<unsigned>(
      std::clamp<size_t>(items / share, 1, kSharesPerThread * pool.MostThreads()));
}

size_t TaskStart(size_t n, unsigned tasks, unsigned t) {
  return static_cast<size_t>(static_cast<unsigned __int128>(n) * t / tasks);
}

}  // namespace neb::platform
