/*
 * Checks the pool by what callers can see: which thread ran a task, how often it ran, and how many
 * threads were started. Several tests make jobs or tasks depend on one another, so a scheduling
 * mistake shows as a hang rather than a failed expectation. The last one checks the arithmetic
 * that divides items into tasks and needs no threads.
 */
#include "platform/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace neb::platform {
namespace {

TEST(PoolTest, MadeForOneCoreItRunsEverythingOnTheCallerAndStartsNoThread) {
  Pool pool(1);
  const std::thread::id me = std::this_thread::get_id();
  std::vector<std::thread::id> ran(8);
  pool.Run(8, [&](unsigned t) { ran[t] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ran) EXPECT_EQ(id, me);
  Pool::Job* job = pool.Start([] {});
  EXPECT_EQ(job, nullptr);
  pool.Join(job);  // a null job is no error
  EXPECT_EQ(pool.ThreadsStarted(), 0u);
}

TEST(PoolTest, EveryTaskRunsOnceAndNestedSplitsFinish) {
  Pool pool(4);
  std::vector<std::atomic<int>> runs(64);
  pool.Run(8, [&](unsigned t) {
    // Each pair (t, u) has its own slot, so a task lost or run twice shows as a count other than
    // 1.
    pool.Run(8, [&](unsigned u) { runs[t * 8 + u].fetch_add(1); });
  });
  for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_LE(pool.ThreadsStarted(), 3u);  // split work: the caller and three more
}

TEST(PoolTest, LongJobsGetThreadsOfTheirOwnWhichServeAgainOnceJoined) {
  Pool pool(2);
  // Each job waits for the next to start: they run only if each has a thread.
  constexpr int kJobs = 5;
  std::atomic<int> started{0};
  std::vector<Pool::Job*> jobs;
  for (int k = 0; k < kJobs; ++k) {
    jobs.push_back(pool.Start([&] {
      started.fetch_add(1);
      while (started.load() < kJobs) std::this_thread::yield();
    }));
    ASSERT_NE(jobs.back(), nullptr);
  }
  for (Pool::Job*& job : jobs) {
    pool.Join(job);
    EXPECT_EQ(job, nullptr);
  }
  EXPECT_EQ(started.load(), kJobs);
  const size_t threads = pool.ThreadsStarted();
  // Long jobs are not held to the two cores: Start adds a thread whenever the idle ones are all
  // promised to queued jobs.
  EXPECT_EQ(threads, static_cast<size_t>(kJobs));
  // The threads of ended jobs take the next ones: none is started anew.
  for (int round = 0; round < 3; ++round) {
    // Serve marks the job done and its thread idle under one lock, so after Join this Start finds
    // an idle thread.
    Pool::Job* job = pool.Start([] {});
    pool.Join(job);
  }
  EXPECT_EQ(pool.ThreadsStarted(), threads);
}

TEST(PoolTest, SplitWorkBesideALongJobThatWaitsForItEnds) {
  Pool pool(2);
  std::atomic<bool> split_done{false};
  std::set<std::thread::id> on;
  std::mutex lock;
  Pool::Job* job = pool.Start([&] {
    while (!split_done.load()) std::this_thread::yield();
  });
  ASSERT_NE(job, nullptr);
  // The job spins until Run returns, so Run must finish without that thread; the caller claims
  // whatever no other takes.
  pool.Run(4, [&](unsigned) {
    std::lock_guard<std::mutex> hold(lock);
    on.insert(std::this_thread::get_id());
  });
  split_done = true;
  pool.Join(job);
  EXPECT_FALSE(on.empty());
}

TEST(PoolTest, SharesFollowTheCoresAndTheGrain) {
  Pool pool(8);
  EXPECT_EQ(TasksFor(pool, 1000), 1u);
  pool.SetGrain(100);
  EXPECT_EQ(TasksFor(pool, 1000), 8u);
  // 450 / 4 = 112 reaches the grain of 100, 450 / 8 = 56 does not.
  EXPECT_EQ(TasksFor(pool, 450), 4u);
  // A share is 100 / 4 = 25 items; 10 / 25 gives 0, raised to 1.
  EXPECT_EQ(SharesFor(pool, 10), 1u);
  EXPECT_EQ(SharesFor(pool, 1u << 20), 32u);  // four a thread
  EXPECT_EQ(TaskStart(10, 4, 2), 5u);
  EXPECT_EQ(Pool(40).MostThreads(), 16u);
}

}  // namespace
}  // namespace neb::platform
