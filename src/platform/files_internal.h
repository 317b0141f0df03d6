// The one-piece form of the gathering write from a thread other than the
// run's: only the files tests call it.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace neb::platform {

/// As BlockWrite with `done` at byte `pos`, for a thread other than the
/// one running the run: nothing is left pending; returns the code of a
/// failure other than a full disk (0 when none), and *done the bytes
/// written. The file's position is the writer's while it writes.
int WriteAtFromThread(File& f, int64_t pos, const void* buf, int64_t count, int64_t* done);

}  // namespace neb::platform
