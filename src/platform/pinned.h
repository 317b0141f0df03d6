// The files a run holds for its whole length: the input, opened once and
// locked so that no second run and no stale name can make the run lose
// mail, and the work table, locked from its first open.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string_view>

#include "platform/files.h"

namespace neb::platform {

/// The files one run holds, and what it noted of the input: made by the
/// program that runs and handed to every phase that reads the input or
/// writes the table. Closed, with its locks let go, when it goes.
struct HeldFiles {
  File input;  // every read of the input goes through it; fd -1 while none
  File table;  // fd -1 while none is held
  bool table_limited = false;  // the table has lost the bits the input lacks
  // The input's size and time noted last, and its identity and group.
  struct Noted {
    dev_t dev = 0;
    ino_t ino = 0;
    gid_t gid = 0;
    off_t size = 0;
    timespec mtime{};
  } noted;
  // The input's kept mapping (MapPinnedInput).
  const uint8_t* map = nullptr;
  int64_t map_size = 0;
  int64_t map_released = 0;  // bytes from its start whose pages went since it was filled
  uint64_t table_openings = 0;  // how often a table was opened to be held
  FileModes modes;  // of the files the run writes, from the input's bits

  HeldFiles() = default;
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  ~HeldFiles();
};

/// How taking a held file ended.
enum class PinOutcome {
  kHeld,    // open, and locked where the file system offers locks
  kFailed,  // the open failed; its code is pending
  kLocked,  // another process holds the lock; nothing was changed
};

/// Opens the input for reading and writing (through a link the user named)
/// and holds it, exclusively locked, while `held` lives. The files
/// the run writes take its permission bits (`held.modes`).
PinOutcome PinInput(HeldFiles& held, std::string_view dos_name);

/// Opens the input for reading only, without a lock, as the one file every
/// read goes through: for a reader that must never change the file.
bool PinInputReadOnly(HeldFiles& held, std::string_view dos_name);

/// The pinned input mapped read-only over its first `size` bytes: made on
/// the first call and kept while the input stays pinned, so that every
/// phase reads one mapping. With a pool and `fill_threads` above 0 its page
/// tables are filled on that many of its threads; otherwise pages come in
/// as first read. A kept mapping too small for `size` is let go first, so
/// call this only while nothing reads it. Null when the input cannot be
/// mapped.
const uint8_t* MapPinnedInput(HeldFiles& held, int64_t size, Pool* pool, int fill_threads);
/// MapPinnedInput whose pages come in as first read.
const uint8_t* MapPinnedInput(HeldFiles& held, int64_t size);
/// Lets the kept mapping's pages go from memory until the next
/// MapPinnedInput, which fills them again on its `fill_threads`.
void ReleasePinnedInputPages(HeldFiles& held);
/// The same, on up to `threads` threads of the pool.
void ReleasePinnedInputPages(HeldFiles& held, Pool& pool, int threads);
/// Lets go of the whole pages of the kept mapping's first `bytes` only;
/// the next MapPinnedInput fills just those again.
void ReleasePinnedInputStart(HeldFiles& held, int64_t bytes);

/// Notes the pinned input's size and modification time as the state it
/// must keep for the rest of the run.
void NoteInputState(HeldFiles& held);

/// True when `dos_name` still names the pinned input, with the size and
/// modification time noted last.
bool InputUnchanged(const HeldFiles& held, std::string_view dos_name);

/// True when the pinned file itself, whatever its name now, still has the
/// size and modification time noted last.
bool HeldInputUnchanged(const HeldFiles& held);

/// Gives the open file the pinned input's group, where the process may.
void TakeInputGroup(const HeldFiles& held, File& f);

/// Opens an existing work table (never through a link) and holds it, locked,
/// changing nothing in it: so a run that finds it in use ends before it
/// changes any file. HoldTable later takes the held file as it is.
PinOutcome ClaimTable(HeldFiles& held, std::string_view dos_name);

/// Opens the work table (never through a link; created empty when `create`)
/// and holds it, locked, while `held` lives, without the permission
/// bits the input lacks. A second call for the same name gives the held
/// file again, whatever became of the name meanwhile.
PinOutcome HoldTable(HeldFiles& held, std::string_view dos_name, bool create);

/// True when `dos_name` is the held table's name and still names it.
bool NamesHeldTable(const HeldFiles& held, std::string_view dos_name);

/// Lets go of the locks on the held files of the run, which stay open.
/// Safe in a signal handler; every end of the process calls it before it
/// exits.
void ReleaseHeldLocks();

/// Closes both held files.
void ReleaseHeldFiles(HeldFiles& held);

}  // namespace neb::platform
