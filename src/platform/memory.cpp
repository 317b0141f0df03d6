// The two free-memory figures of the debug memory line.
//
// available: the memory the system could still give this process: the
//   kernel's estimate of memory available for new allocations without
//   swapping (MemAvailable in /proc/meminfo; free physical pages when that
//   is missing), bounded by what the process's control group still allows
//   (its memory limit minus its current usage) and by the room left under the
//   address-space limit (RLIMIT_AS minus the current virtual size).
// largest: the largest single block an allocation could get: the same
//   figure, bounded also by the room left under the data-segment limit
//   (RLIMIT_DATA minus the current data size), since a large allocation is
//   one private mapping counted against that limit.
#include "platform/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace neb::platform {
namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

int64_t PageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? size : 4096;
}

// MemAvailable from /proc/meminfo in bytes, or the free physical pages.
int64_t SystemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  return pages > 0 ? static_cast<int64_t>(pages) * PageSize() : 0;
}

// Reads one whole number (false for "max" or a missing file).
bool ReadNumber(const std::string& file, int64_t* out) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  std::istringstream(text) >> *out;
  return true;
}

// Room left under the memory limit of the process's control group, cgroup
// v2 (memory.max) or v1 (memory.limit_in_bytes); kUnbounded if none. The
// group is looked for at its path from /proc/self/cgroup, then at the root
// of the mount (inside a container the group is usually mounted there).
int64_t CgroupRoom() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, v2_path, v1_path;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) v2_path = line.substr(3);
    const auto colon = line.find(':');
    const auto second = colon == std::string::npos ? colon : line.find(':', colon + 1);
    if (second != std::string::npos) {
      std::string controllers = ",";
      controllers.append(line, colon + 1, second - colon - 1);
      controllers += ',';
      if (controllers.find(",memory,") != std::string::npos) v1_path = line.substr(second + 1);
    }
  }
  struct Layout {
    std::string mount, path, limit, usage;
  };
  const Layout layouts[] = {
      {"/sys/fs/cgroup", v2_path, "memory.max", "memory.current"},
      {"/sys/fs/cgroup/memory", v1_path, "memory.limit_in_bytes", "memory.usage_in_bytes"},
  };
  for (const Layout& l : layouts) {
    for (const std::string& sub : {l.path, std::string()}) {
      const std::string dir = l.mount + (sub == "/" ? std::string() : sub) + "/";
      int64_t limit = 0, usage = 0;
      if (ReadNumber(dir + l.limit, &limit) && ReadNumber(dir + l.usage, &usage))
        return std::max<int64_t>(limit - usage, 0);
    }
  }
  return kUnbounded;
}

// Room left under a resource limit given the current use; kUnbounded if none.
int64_t LimitRoom(int resource, int64_t used) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnbounded;
  const auto cur = static_cast<int64_t>(
      std::min<rlim_t>(lim.rlim_cur, static_cast<rlim_t>(kUnbounded)));
  return std::max<int64_t>(cur - used, 0);
}

}  // namespace

MemoryFigures FreeMemory() {
  // /proc/self/statm: total program size and data + stack, in pages.
  int64_t vm_pages = 0, resident = 0, shared = 0, text = 0, lib = 0, data_pages = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> vm_pages >> resident >> shared >> text >> lib >> data_pages;
  const int64_t page = PageSize();

  int64_t available = std::min(SystemAvailable(), CgroupRoom());
  available = std::min(available, LimitRoom(RLIMIT_AS, vm_pages * page));
  const int64_t largest = std::min(available, LimitRoom(RLIMIT_DATA, data_pages * page));
  return MemoryFigures{available, largest};
}

}  // namespace neb::platform
