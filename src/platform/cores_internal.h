// The count behind CoreCount, made anew at each call, so that the cores
// tests can change what the system reports between two counts.
#pragma once

#include "platform/cores.h"

namespace neb::platform {

/// Counts the cores now, through the system call table: the affinity mask
/// (the cores online where it cannot be read), limited by the cgroup v2
/// `cpu.max` quota of the process's group and of each group above it,
/// ceil(quota / period), at least 1.
unsigned CountCores();

}  // namespace neb::platform
