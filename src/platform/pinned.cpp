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

#include <optional>
#include <string>

#include "platform/drives.h"
#include "platform/error_codes.h"
#include "platform/process.h"
#include "platform/syscalls.h"

namespace neb::platform {

namespace {

File input;
File table;
bool table_limited = false;  // the held table has lost the bits the input lacks

struct InputState {
  dev_t dev = 0;
  ino_t ino = 0;
  gid_t gid = 0;
  off_t size = 0;
  timespec mtime{};
};
InputState noted;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An exclusive lock without waiting. Only a lock another process holds
// counts; where the file system offers none, the run goes on unlocked.
bool LockedElsewhere(int fd) {
  return RetryOnInterrupt([&] { return Sys().flock(fd, LOCK_EX | LOCK_NB); }) != 0 &&
         errno == EWOULDBLOCK;
}

// The pinned input's kept mapping (MapPinnedInput).
const uint8_t* input_map = nullptr;
int64_t input_map_size = 0;
bool input_map_released = false;  // its pages let go since it was filled
uint64_t table_openings = 0;      // HeldTableOpenings

void ForgetInputMapping() {
  Unmap(input_map, input_map_size);
  input_map = nullptr;
  input_map_size = 0;
  input_map_released = false;
}

// The held descriptors as a signal handler may read them (ReleaseHeldLocks).
volatile sig_atomic_t held_fds[2] = {-1, -1};

void MirrorHeldFds() {
  held_fds[0] = input.fd;
  held_fds[1] = table.fd;
}

void StepReleaseLocks() { ReleaseHeldLocks(); }
bool release_at_exit = false;  // StepReleaseLocks is an exit handler

void CloseHeld(File& f) {
  if (&f == &input) ForgetInputMapping();
  if (f.fd >= 0) Sys().close(f.fd);
  f.fd = -1;
  f.name.clear();
  MirrorHeldFds();
}

// Locks the file just opened into f, or closes it again.
PinOutcome LockOrRelease(File& f) {
  if (PendingIOResult() != 0 || f.fd < 0) return PinOutcome::kFailed;
  if (LockedElsewhere(f.fd)) {
    CloseHeld(f);
    return PinOutcome::kLocked;
  }
  MirrorHeldFds();
  // Every end lets the locks go before the process ends: a fatal one through
  // the exit steps, a return from main (a tool that ends without the run's
  // own cleanup) through the exit handlers.
  SetExitStep(ExitStep::kReleaseLocks, StepReleaseLocks);
  if (!release_at_exit) release_at_exit = atexit(StepReleaseLocks) == 0;
  return PinOutcome::kHeld;
}

}  // namespace

PinOutcome PinInput(std::string_view dos_name) {
  CloseHeld(input);
  Open(input, dos_name);
  const PinOutcome outcome = LockOrRelease(input);
  if (outcome != PinOutcome::kHeld) return outcome;
  struct stat st;
  if (Sys().fstat(input.fd, &st) == 0) {
    noted = {st.st_dev, st.st_ino, st.st_gid, st.st_size, st.st_mtim};
    SetCreationMode(st.st_mode);
  }
  return outcome;
}

bool PinInputReadOnly(std::string_view dos_name) {
  CloseHeld(input);
  OpenRead(input, dos_name);
  return PendingIOResult() == 0 && input.fd >= 0;
}

File& PinnedInput() { return input; }

const uint8_t* MapPinnedInput(int64_t size) { return MapPinnedInput(size, nullptr, 0); }

const uint8_t* MapPinnedInput(int64_t size, Pool* pool, int fill_threads) {
  if (input.fd < 0 || size <= 0) return nullptr;
  if (input_map && input_map_size >= size) {
    if (input_map_released && pool && fill_threads > 0)
      FillMappingOnThreads(input_map, size, *pool, fill_threads);
    input_map_released = false;
    return input_map;
  }
  ForgetInputMapping();
  input_map = pool && fill_threads > 0 ? MapForReadingOnThreads(input, size, *pool, fill_threads)
                               : MapForReadingLazily(input, size);
  if (input_map) input_map_size = size;
  return input_map;
}

void ReleasePinnedInputPages() {
  if (!input_map) return;
  ReleaseMappingPages(input_map, input_map_size);
  input_map_released = true;
}

void ReleasePinnedInputPages(Pool& pool, int threads) {
  if (!input_map) return;
  ReleaseMappingPagesOnThreads(input_map, input_map_size, pool, threads);
  input_map_released = true;
}

void NoteInputState() {
  struct stat st;
  if (input.fd < 0 || Sys().fstat(input.fd, &st) != 0) return;
  noted.size = st.st_size;
  noted.mtime = st.st_mtim;
}

bool InputUnchanged(std::string_view dos_name) {
  if (input.fd < 0) return false;
  std::optional<std::string> host = HostPath(dos_name);
  struct stat st;
  if (!host || Sys().stat(host->c_str(), &st) != 0) return false;
  return st.st_dev == noted.dev && st.st_ino == noted.ino && st.st_size == noted.size &&
         SameTime(st.st_mtim, noted.mtime);
}

bool HeldInputUnchanged() {
  struct stat st;
  return input.fd >= 0 && Sys().fstat(input.fd, &st) == 0 && st.st_size == noted.size &&
         SameTime(st.st_mtim, noted.mtime);
}

void TakeInputGroup(File& f) {
  struct stat st;
  if (input.fd < 0 || f.fd < 0 || Sys().fstat(f.fd, &st) != 0) return;
  // Not allowed (not a member of the group) or not held by the file
  // system: the file keeps the group it was given.
  if (st.st_gid != noted.gid) Sys().fchown(f.fd, static_cast<uid_t>(-1), noted.gid);
}

namespace {

// True when f is known to hold no byte: a new table needs no cut.
bool IsEmpty(const File& f) {
  struct stat st;
  return Sys().fstat(f.fd, &st) == 0 && st.st_size == 0;
}


}  // namespace

PinOutcome ClaimTable(std::string_view dos_name) {
  ++table_openings;
  CloseHeld(table);
  table_limited = false;
  OpenWorkFile(table, dos_name, false);
  return LockOrRelease(table);
}

PinOutcome HoldTable(std::string_view dos_name, bool create) {
  // Once held, the table is this open file whatever becomes of its name: a
  // name deleted or replaced by another process must not make the run write
  // the rest of its records into a second file.
  const bool held = table.fd >= 0 && table.name == dos_name;
  if (!held) {
    ++table_openings;
    CloseHeld(table);
    table_limited = false;
    OpenWorkFile(table, dos_name, create);
    const PinOutcome outcome = LockOrRelease(table);
    if (outcome != PinOutcome::kHeld) return outcome;
  }
  // Changed only once the lock is ours: another run's table stays as it is.
  if (!table_limited) {
    LimitMode(table);
    table_limited = true;
  }
  if (!held && create && !IsEmpty(table) && !CutToNothing(table)) SetIOResult(kWriteFault);
  return PinOutcome::kHeld;
}

File& HeldTable() { return table; }

bool NamesHeldTable(std::string_view dos_name) {
  return table.fd >= 0 && table.name == dos_name && NamesOpenFile(dos_name, table);
}

void ReleaseHeldLocks() {
  // Unlocked by hand: the lock belongs to the open file, which the kernel
  // may let go some time after the process has been reaped.
  for (const int fd : {held_fds[0], held_fds[1]})
    if (fd >= 0) Sys().flock(fd, LOCK_UN);
}

uint64_t HeldTableOpenings() { return table_openings; }

void ReleaseHeldFiles() {
  CloseHeld(input);
  CloseHeld(table);
  table_limited = false;
}

}  // namespace neb::platform
