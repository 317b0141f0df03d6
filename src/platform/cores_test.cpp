#include "platform/cores.h"
#include "platform/cores_internal.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/syscalls.h"

namespace neb::platform {
namespace {

// The files the count reads, faked: each path holds its text; any other
// path does not exist. The affinity mask holds `affinity_cores` cores.
std::map<std::string, std::string> files;
int affinity_cores = 0;

ssize_t FakeRead(const char* path, char* buf, size_t size) {
  const auto found = files.find(path);
  if (found == files.end()) {
    errno = ENOENT;
    return -1;
  }
  const size_t n = std::min(size, found->second.size());
  std::memcpy(buf, found->second.data(), n);
  return static_cast<ssize_t>(n);
}

int FakeAffinity(pid_t, size_t, cpu_set_t* mask) {
  if (affinity_cores <= 0) {
    errno = EINVAL;
    return -1;
  }
  CPU_ZERO(mask);
  for (int k = 0; k < affinity_cores; ++k) CPU_SET(2 * k, mask);  // not the first ones only
  return 0;
}

class CoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files.clear();
    affinity_cores = 4;
    Sys().read_system_file = FakeRead;
    Sys().sched_getaffinity = FakeAffinity;
  }
  void TearDown() override { ResetSyscalls(); }
};

TEST_F(CoresTest, LimitsTheAffinityCountByTheGroupsQuota) {
  struct Case {
    const char* cpu_max;
    unsigned cores;
  };
  const Case cases[] = {
      {"200000 100000\n", 2},  // two cores' worth of time
      {"max 100000\n", 4},     // no quota: the affinity mask holds
      {"150001 100000\n", 2},  // a part of a core counts as a core
      {"50000 100000\n", 1},   // at least one
      {"800000 100000\n", 4},  // no more than the mask allows
      {"", 4},                 // unreadable: no limit known
      {"200000 0\n", 4},       // nonsense: no limit known
  };
  for (const Case& c : cases) {
    files = {{"/proc/self/cgroup", "1:cpu:/\n0::/box/run\n"}, {"/sys/fs/cgroup/box/run/cpu.max", c.cpu_max}};
    EXPECT_EQ(CountCores(), c.cores) << c.cpu_max;
  }
}

TEST_F(CoresTest, AGroupAboveOrTheHybridMountLimitsToo) {
  files = {{"/proc/self/cgroup", "0::/box/run\n"},
           {"/sys/fs/cgroup/box/run/cpu.max", "max 100000\n"},
           {"/sys/fs/cgroup/box/cpu.max", "300000 100000\n"}};
  EXPECT_EQ(CountCores(), 3u);
  files = {{"/proc/self/cgroup", "0::/box\n"}, {"/sys/fs/cgroup/unified/box/cpu.max", "100000 100000\n"}};
  EXPECT_EQ(CountCores(), 1u);
}

TEST_F(CoresTest, CountsTheAffinityMaskWithoutAGroup) {
  affinity_cores = 3;
  EXPECT_EQ(CountCores(), 3u);
  affinity_cores = 1;
  files = {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}};
  EXPECT_EQ(CountCores(), 1u);
}

TEST_F(CoresTest, FallsBackToTheCoresOnlineWithoutAMask) {
  affinity_cores = 0;
  const unsigned online = std::thread::hardware_concurrency();
  EXPECT_EQ(CountCores(), online == 0 ? 1u : online);
}

TEST(CoreCountTest, IsReadOnceAndAtLeastOne) {
  EXPECT_GE(CoreCount(), 1u);
  EXPECT_EQ(CoreCount(), CoreCount());
}

}  // namespace
}  // namespace neb::platform
