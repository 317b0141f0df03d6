// The files a run holds for its whole length: the input, opened once and
// locked so that no second run and no stale name can make the run lose
// mail, and the work table, locked from its first open.
#pragma once

#include <string_view>

#include "platform/files.h"

namespace neb::platform {

/// How taking a held file ended.
enum class PinOutcome {
  kHeld,    // open, and locked where the file system offers locks
  kFailed,  // the open failed; its code is pending
  kLocked,  // another process holds the lock; nothing was changed
};

/// Opens the input for reading and writing (through a link the user named)
/// and holds it, exclusively locked, to the end of the process. Files
/// created from then on take its permission bits.
PinOutcome PinInput(std::string_view dos_name);

/// Opens the input for reading only, without a lock, as the one file every
/// read goes through: for a reader that must never change the file.
bool PinInputReadOnly(std::string_view dos_name);

/// The pinned input; every read of the input goes through it. Closed (fd
/// -1) while nothing is pinned.
File& PinnedInput();

/// The pinned input mapped read-only over its first `size` bytes: made on
/// the first call and kept while the input stays pinned, so that every
/// phase reads one mapping. With a pool and `fill_threads` above 0 its page
/// tables are filled on that many of its threads; otherwise pages come in
/// as first read. A kept mapping too small for `size` is let go first, so
/// call this only while nothing reads it. Null when the input cannot be
/// mapped.
const uint8_t* MapPinnedInput(int64_t size, Pool* pool, int fill_threads);
/// MapPinnedInput whose pages come in as first read.
const uint8_t* MapPinnedInput(int64_t size);
/// Lets the kept mapping's pages go from memory until the next
/// MapPinnedInput, which fills them again on its `fill_threads`.
void ReleasePinnedInputPages();
/// The same, on up to `threads` threads of the pool.
void ReleasePinnedInputPages(Pool& pool, int threads);

/// Notes the pinned input's size and modification time as the state it
/// must keep for the rest of the run.
void NoteInputState();

/// True when `dos_name` still names the pinned input, with the size and
/// modification time noted last.
bool InputUnchanged(std::string_view dos_name);

/// True when the pinned file itself, whatever its name now, still has the
/// size and modification time noted last.
bool HeldInputUnchanged();

/// Gives the open file the pinned input's group, where the process may.
void TakeInputGroup(File& f);

/// Opens an existing work table (never through a link) and holds it, locked,
/// changing nothing in it: so a run that finds it in use ends before it
/// changes any file. HoldTable later takes the held file as it is.
PinOutcome ClaimTable(std::string_view dos_name);

/// Opens the work table (never through a link; created empty when `create`)
/// and holds it, locked, to the end of the process, without the permission
/// bits the input lacks. A second call for the same name gives the held
/// file again, whatever became of the name meanwhile.
PinOutcome HoldTable(std::string_view dos_name, bool create);

/// The held work table; closed (fd -1) while none is held.
File& HeldTable();
/// True when `dos_name` is the held table's name and still names it.
bool NamesHeldTable(std::string_view dos_name);

/// Lets go of the locks on both held files, which stay open. Safe in a
/// signal handler; every end of the process calls it before it exits.
void ReleaseHeldLocks();
/// How many times a work table was opened to be held: while it stays the
/// same, HeldTable is the same open file.
uint64_t HeldTableOpenings();

/// Closes both held files (for tests that run several inputs in one process).
void ReleaseHeldFiles();

}  // namespace neb::platform
