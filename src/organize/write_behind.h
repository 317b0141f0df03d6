// Write-behind for the new message file: chunks of output that the copy
// buffer has written out go to the ordered writer, on a thread of the run's
// pool, which writes them to the file in the order handed in while the
// copy goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/pool.h"

namespace neb {

struct WriteBehind;

/// What the thread did with everything handed in.
struct WriteBehindResult {
  int64_t HandedIn = 0;  // bytes handed in
  int64_t Written = 0;   // bytes in the file, the first ones handed in
  int Code = 0;          // the failed write's code (0 also for a full disk)
};

/// Starts the writing on a thread of `pool` over the open file `out`, with
/// `chunks` chunks of `chunk_bytes` bytes each (at least two); where the
/// pool has no thread to give, each chunk is written as it is handed in.
/// Null when there is no room for them.
WriteBehind* WriteBehindStart(platform::Pool& pool, platform::File& out, size_t chunk_bytes,
                              size_t chunks);
/// The size of every chunk.
size_t WriteBehindChunkBytes(const WriteBehind& w);
/// The chunk to fill next.
uint8_t* WriteBehindChunk(WriteBehind& w);
/// Hands in the first `used` bytes of the chunk being filled; returns the
/// next one to fill, waiting until the thread has one free.
uint8_t* WriteBehindHandIn(WriteBehind& w, size_t used);
/// True once a write came up short or failed; nothing more is written
/// after it, so the file never has a hole.
bool WriteBehindFailed(const WriteBehind& w);
/// Hands in the first `used` bytes of the chunk being filled, waits until
/// all is written or a write failed, ends the thread and frees `w`.
WriteBehindResult WriteBehindFinish(WriteBehind*& w, size_t used);

}  // namespace neb
