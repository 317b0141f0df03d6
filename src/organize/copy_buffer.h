// The output's copy buffer: 65,520 bytes in which the signature and the kept
// messages gather on their way to the new file, which is written only when
// the buffer is full.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "organize/write_behind.h"
#include "platform/files.h"
#include "report/console.h"

namespace neb {

inline constexpr int32_t kCopyBufferSize = 65520;

struct CopyBuffer {
  uint8_t* Bytes = nullptr;  // 65,520 usable bytes, and one more
  int32_t Fill = 0;
  Console* Debug = nullptr;           // shows "r" after each read, "W" after each write
  std::function<void()> BeforeWrite;  // called before every write, when set
  std::vector<uint8_t> Own;           // its own bytes, used when nothing writes behind
  WriteBehind* Behind = nullptr;      // takes the writes, when set
  uint8_t* Chunk = nullptr;           // the write-behind chunk Bytes lies in
};

/// Allocates the buffer, empty; a `debug` console shows its reads and writes.
void CopyBufferOpen(CopyBuffer& b, Console* debug = nullptr);
void CopyBufferClose(CopyBuffer& b);
/// From now on the buffer's writes to `file` go to a thread of their own:
/// the buffer moves on through chunks of `chunk_bytes` (at least one buffer)
/// instead of being written, and the chunks are written behind it, in
/// order. Call on an empty buffer.
void CopyBufferWriteBehind(CopyBuffer& b, platform::Pool& pool, platform::File& file,
                           size_t chunk_bytes);
/// Waits until everything written behind is in the file, and ends the run
/// as the write itself would have when one failed. Also done by any fatal
/// stop meanwhile, so that the file holds just what the buffer has written.
void CopyBufferFinishWrites(CopyBuffer& b);
/// Reads `length` bytes at `start` of file into the buffer.
void CopyBufferRead(CopyBuffer& b, platform::File& file, int32_t start, int32_t length);
/// Writes the filled bytes to file and clears the buffer.
void CopyBufferFlush(CopyBuffer& b, platform::File& file);
/// Writes only the first count bytes and moves the rest to the front.
void CopyBufferFlushFront(CopyBuffer& b, platform::File& file, int32_t count);
/// Appends text's bytes, as many as fit.
void CopyBufferAppend(CopyBuffer& b, std::string_view text);

}  // namespace neb
