/*
 * Checks FreeMemory against bounds read independently from /proc: the two figures against each
 * other, the kernel's own estimate, and an address-space limit imposed in a forked child that
 * reports through its exit status.
 */
#include "platform/memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "gtest/gtest.h"

namespace neb::platform {
namespace {

TEST(MemoryTest, BothFiguresPositive) {
  const MemoryFigures m = FreeMemory();
  EXPECT_GT(m.available, 0);
  EXPECT_GT(m.largest, 0);
  EXPECT_LE(m.largest, m.available);
}

TEST(MemoryTest, BoundedByTheSystemsAvailableMemory) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  std::string rest;
  int64_t available = -1;
  // Reading the rest of the line drops the unit, so the next key starts cleanly.
  while (in >> key >> kib) {
    std::getline(in, rest);
    if (key == "MemAvailable:") available = kib * 1024;
  }
  if (available < 0) GTEST_SKIP() << "no MemAvailable";
  // Within a factor of two of a fresh reading (memory use moves meanwhile).
  EXPECT_LE(FreeMemory().available, 2 * available);
}

TEST(MemoryTest, BoundedByTheAddressSpaceLimit) {
  // A lowered hard limit cannot be raised again without privilege, so only a child takes it.
  const pid_t pid = fork();
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    statm >> pages;
    const int64_t vm = pages * sysconf(_SC_PAGESIZE);
    constexpr int64_t kRoom = int64_t{512} << 20;
    // Current size plus 512 MiB (536870912 bytes) leaves at most kRoom, provided the address space
    // does not shrink before the measurement.
    rlimit lim{static_cast<rlim_t>(vm + kRoom), static_cast<rlim_t>(vm + kRoom)};
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < lim.rlim_max) _exit(0);  // can't test
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(0);
    const MemoryFigures m = FreeMemory();
    _exit(m.available > 0 && m.available <= kRoom && m.largest <= kRoom ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace neb::platform
