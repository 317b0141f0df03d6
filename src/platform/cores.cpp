// How many cores the process may run threads on: the affinity mask and the
// control group's CPU limit, read through the system call table.
#include "platform/cores.h"
#include "platform/cores_internal.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/syscalls.h"

namespace neb::platform {

namespace {

constexpr unsigned kNoLimit = ~0u;

/// The first bytes of a small system file, or "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  char buf[4096];
  const ssize_t n = Sys().read_system_file(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

unsigned AffinityCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (Sys().sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int n = CPU_COUNT(&mask);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

/// The cores a `cpu.max` text ("QUOTA PERIOD", or "max PERIOD") allows:
/// ceil(quota / period), at least 1; kNoLimit without a quota.
unsigned QuotaCores(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return kNoLimit;
  const std::string_view quota_text = text.substr(0, blank);
  std::string_view period_text = text.substr(blank + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  uint64_t quota = 0;
  uint64_t period = 0;
  const auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  const auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  if (q.ec != std::errc() || q.ptr != quota_text.data() + quota_text.size()) return kNoLimit;
  if (p.ec != std::errc() || p.ptr != period_text.data() + period_text.size() || period == 0)
    return kNoLimit;
  const uint64_t cores = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<uint64_t>(cores, 1, kNoLimit - 1));
}

/// The process's cgroup v2 group ("/a/b"), from its "0::" line, or "".
std::string OwnGroup() {
  const std::string lines = ReadSmallFile("/proc/self/cgroup");
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    const std::string_view line(lines.data() + at, end - at);
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    at = end + 1;
  }
  return {};
}

/// The smallest limit of the group and of every group above it, where the
/// v2 hierarchy is mounted alone or beside the v1 ones.
unsigned GroupCores() {
  const std::string own = OwnGroup();
  if (own.empty()) return kNoLimit;
  unsigned least = kNoLimit;
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    for (std::string group = own;;) {
      const std::string dir = root + (group == "/" ? std::string() : group);
      least = std::min(least, QuotaCores(ReadSmallFile(dir + "/cpu.max")));
      if (group == "/") break;
      const size_t slash = group.rfind('/');
      group = slash == 0 ? "/" : group.substr(0, slash);
    }
  }
  return least;
}

}  // namespace

unsigned CountCores() { return std::max(1u, std::min(AffinityCores(), GroupCores())); }

unsigned CoreCount() {
  static const unsigned cores = CountCores();
  return cores;
}

}  // namespace neb::platform
