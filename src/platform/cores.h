// How many cores the process may really run threads on: the cores of its
// affinity mask, fewer where its control group's CPU limit allows less. The
// figure is read once, as the phases ask for it at every step they share out.
#pragma once

namespace neb::platform {

/// The cores counted when first asked, at least 1.
unsigned CoreCount();

/// Counts the cores now, through the system call table: the affinity mask
/// (the cores online where it cannot be read), limited by the cgroup v2
/// `cpu.max` quota of the process's group and of each group above it,
/// ceil(quota / period), at least 1.
unsigned CountCores();

}  // namespace neb::platform
