// The held files of a run. The input is opened once and read only through
// that one descriptor, so mail appended or a file saved over it by another
// program cannot slip into the run half-read; its identity, size and time
// are checked before any name is changed.
#include "platform/pinned.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/drives.h"
#include "platform/error_codes.h"
#include "platform/process.h"
#include "platform/syscalls.h"

namespace neb::platform {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An exclusive lock without waiting. Only a lock another process holds
// counts; where the file system offers none, the run goes on unlocked.
bool LockedElsewhere(int fd) {
  return RetryOnInterrupt([&] { return Sys().flock(fd, LOCK_EX | LOCK_NB); }) != 0 &&
         errno == EWOULDBLOCK;
}

void ForgetInputMapping(HeldFiles& held) {
  Unmap(held.map, held.map_size);
  held.map = nullptr;
  held.map_size = 0;
  held.map_released = 0;
}

// The locked descriptors as a signal handler may read them
// (ReleaseHeldLocks): room for the input and table of a run and of one run
// before it still going; and whether an exit handler lets their locks go.
struct HeldLocks {
  volatile sig_atomic_t fds[4] = {-1, -1, -1, -1};
  bool at_exit = false;
};
HeldLocks held_locks;

void NoteLocked(int fd) {
  for (volatile sig_atomic_t& slot : held_locks.fds)
    if (slot == -1) {
      slot = fd;
      return;
    }
}

void ForgetLocked(int fd) {
  for (volatile sig_atomic_t& slot : held_locks.fds)
    if (slot == fd) slot = -1;
}

void StepReleaseLocks() { ReleaseHeldLocks(); }

void CloseHeld(HeldFiles& held, File& f) {
  if (&f == &held.input) ForgetInputMapping(held);
  if (f.fd >= 0) {
    ForgetLocked(f.fd);
    Sys().close(f.fd);
  }
  f.fd = -1;
  f.name.clear();
}

// Locks the file just opened into f, or closes it again.
PinOutcome LockOrRelease(HeldFiles& held, File& f) {
  if (PendingIOResult() != 0 || f.fd < 0) return PinOutcome::kFailed;
  if (LockedElsewhere(f.fd)) {
    CloseHeld(held, f);
    return PinOutcome::kLocked;
  }
  NoteLocked(f.fd);
  // Every end lets the locks go before the process ends: a fatal one through
  // the exit steps, a return from main (a tool that ends without the run's
  // own cleanup) through the exit handlers.
  SetExitStep(ExitStep::kReleaseLocks, StepReleaseLocks);
  if (!held_locks.at_exit) held_locks.at_exit = atexit(StepReleaseLocks) == 0;
  return PinOutcome::kHeld;
}

}  // namespace

PinOutcome PinInput(HeldFiles& held, std::string_view dos_name) {
  CloseHeld(held, held.input);
  Open(held.input, dos_name);
  const PinOutcome outcome = LockOrRelease(held, held.input);
  if (outcome != PinOutcome::kHeld) return outcome;
  struct stat st;
  if (Sys().fstat(held.input.fd, &st) == 0) {
    held.noted = {st.st_dev, st.st_ino, st.st_gid, st.st_size, st.st_mtim};
    held.modes = ModesFor(st.st_mode);
  }
  return outcome;
}

bool PinInputReadOnly(HeldFiles& held, std::string_view dos_name) {
  CloseHeld(held, held.input);
  OpenRead(held.input, dos_name);
  return PendingIOResult() == 0 && held.input.fd >= 0;
}

const uint8_t* MapPinnedInput(HeldFiles& held, int64_t size) {
  return MapPinnedInput(held, size, nullptr, 0);
}

const uint8_t* MapPinnedInput(HeldFiles& held, int64_t size, Pool* pool, int fill_threads) {
  if (held.input.fd < 0 || size <= 0) return nullptr;
  if (held.map && held.map_size >= size) {
    if (held.map_released > 0 && pool && fill_threads > 0)
      FillMappingOnThreads(held.map, std::min(held.map_released, size), *pool, fill_threads);
    held.map_released = 0;
    return held.map;
  }
  ForgetInputMapping(held);
  held.map = pool && fill_threads > 0 ? MapForReadingOnThreads(held.input, size, *pool, fill_threads)
                                      : MapForReadingLazily(held.input, size);
  if (held.map) held.map_size = size;
  return held.map;
}

void ReleasePinnedInputPages(HeldFiles& held) {
  if (!held.map) return;
  ReleaseMappingPages(held.map, held.map_size);
  held.map_released = held.map_size;
}

void ReleasePinnedInputPages(HeldFiles& held, Pool& pool, int threads) {
  if (!held.map) return;
  ReleaseMappingPagesOnThreads(held.map, held.map_size, pool, threads);
  held.map_released = held.map_size;
}

void ReleasePinnedInputStart(HeldFiles& held, int64_t bytes) {
  if (!held.map || bytes <= 0) return;
  const int64_t end = std::min(bytes, held.map_size);
  ReleaseMappingRange(held.map, 0, end);
  held.map_released = std::max(held.map_released, end);
}

void NoteInputState(HeldFiles& held) {
  struct stat st;
  if (held.input.fd < 0 || Sys().fstat(held.input.fd, &st) != 0) return;
  held.noted.size = st.st_size;
  held.noted.mtime = st.st_mtim;
}

bool InputUnchanged(const HeldFiles& held, std::string_view dos_name) {
  if (held.input.fd < 0) return false;
  const HeldFiles::Noted& noted = held.noted;
  std::optional<std::string> host = HostPath(dos_name);
  struct stat st;
  if (!host || Sys().stat(host->c_str(), &st) != 0) return false;
  return st.st_dev == noted.dev && st.st_ino == noted.ino && st.st_size == noted.size &&
         SameTime(st.st_mtim, noted.mtime);
}

bool HeldInputUnchanged(const HeldFiles& held) {
  struct stat st;
  return held.input.fd >= 0 && Sys().fstat(held.input.fd, &st) == 0 &&
         st.st_size == held.noted.size && SameTime(st.st_mtim, held.noted.mtime);
}

void TakeInputGroup(const HeldFiles& held, File& f) {
  struct stat st;
  if (held.input.fd < 0 || f.fd < 0 || Sys().fstat(f.fd, &st) != 0) return;
  // Not allowed (not a member of the group) or not held by the file
  // system: the file keeps the group it was given.
  const gid_t gid = held.noted.gid;
  if (st.st_gid != gid) Sys().fchown(f.fd, static_cast<uid_t>(-1), gid);
}

namespace {

// True when f is known to hold no byte: a new table needs no cut.
bool IsEmpty(const File& f) {
  struct stat st;
  return Sys().fstat(f.fd, &st) == 0 && st.st_size == 0;
}


}  // namespace

PinOutcome ClaimTable(HeldFiles& held, std::string_view dos_name) {
  ++held.table_openings;
  CloseHeld(held, held.table);
  held.table_limited = false;
  OpenWorkFile(held.table, dos_name, false, held.modes);
  return LockOrRelease(held, held.table);
}

PinOutcome HoldTable(HeldFiles& held, std::string_view dos_name, bool create) {
  File& table = held.table;
  // Once held, the table is this open file whatever becomes of its name: a
  // name deleted or replaced by another process must not make the run write
  // the rest of its records into a second file.
  const bool same = table.fd >= 0 && table.name == dos_name;
  if (!same) {
    ++held.table_openings;
    CloseHeld(held, table);
    held.table_limited = false;
    OpenWorkFile(table, dos_name, create, held.modes);
    const PinOutcome outcome = LockOrRelease(held, table);
    if (outcome != PinOutcome::kHeld) return outcome;
  }
  // Changed only once the lock is ours: another run's table stays as it is.
  if (!held.table_limited) {
    LimitMode(table, held.modes);
    held.table_limited = true;
  }
  if (!same && create && !IsEmpty(table) && !CutToNothing(table)) SetIOResult(kWriteFault);
  return PinOutcome::kHeld;
}

bool NamesHeldTable(const HeldFiles& held, std::string_view dos_name) {
  const File& table = held.table;
  return table.fd >= 0 && table.name == dos_name && NamesOpenFile(dos_name, table);
}

void ReleaseHeldLocks() {
  // Unlocked by hand: the lock belongs to the open file, which the kernel
  // may let go some time after the process has been reaped.
  for (const int fd : held_locks.fds)
    if (fd >= 0) Sys().flock(fd, LOCK_UN);
}

void ReleaseHeldFiles(HeldFiles& held) {
  CloseHeld(held, held.input);
  CloseHeld(held, held.table);
  held.table_limited = false;
}

HeldFiles::~HeldFiles() { ReleaseHeldFiles(*this); }

}  // namespace neb::platform
