// The copy buffer. A short write means the disk is full, the one write
// failure that gets its own message.
//
// Written behind, the buffer is a window that moves through a chunk: a
// write only moves the window past the bytes written, and a chunk that has
// no room for a whole window left goes to the writing thread. The file thus
// gets exactly the bytes the buffer writes, in order, only later. A failed
// write is reported at the buffer's next write, or at the end; a fatal stop
// meanwhile first waits for the writes handed in, so the file then holds
// what it holds when each write is made at once.
#include "organize/copy_buffer.h"

#include <algorithm>
#include <cstring>

#include "report/console.h"
#include "report/fatal.h"
#include "platform/error_codes.h"
#include "platform/process.h"

namespace neb {

namespace {

constexpr size_t kChunks = 3;  // one filling, one writing, one waiting

/// Ends the run for a write that came up short with `code` pending.
[[noreturn]] void WriteFailed(int code) {
  if (code == 0 || code == kWriteFault) {
    platform::IOResult();
    Fatal(";not enough disk space left", 1);
  }
  platform::IOResult();
  RuntimeError(code);
}

/// Hands in what the buffer has written, waits for it all, and ends the run
/// if a write failed; the run goes on (or stops) as before otherwise.
void SettleWrites(CopyBuffer& b) {
  // The buffer whose writes go behind it is the stop hook's.
  if (platform::StopHookContext() == &b) platform::SetStopHook(nullptr);
  // The bytes not yet written move to the buffer's own memory, kept for
  // this (a stop must not need the heap): the chunks go with the thread.
  std::memcpy(b.Own.data(), b.Bytes, static_cast<size_t>(b.Fill));
  const size_t used = static_cast<size_t>(b.Bytes - b.Chunk);
  b.Bytes = b.Own.data();
  b.Chunk = nullptr;
  const WriteBehindResult r = WriteBehindFinish(b.Behind, used);
  if (r.Written < r.HandedIn) WriteFailed(r.Code);
}

void SettleAtStop(void* buffer) {
  // What else is pending belongs to the stop under way.
  const int pending = platform::IOResult();
  SettleWrites(*static_cast<CopyBuffer*>(buffer));
  if (pending != 0) platform::SetIOResult(pending);
}

/// The window moves past `count` written bytes; a chunk too full for the
/// next window is handed in, and the unwritten rest moves to the next one.
void MoveWindow(CopyBuffer& b, int32_t count) {
  b.Bytes += count;
  const size_t used = static_cast<size_t>(b.Bytes - b.Chunk);
  if (WriteBehindChunkBytes(*b.Behind) - used > static_cast<size_t>(kCopyBufferSize)) return;
  const uint8_t* rest = b.Bytes;
  uint8_t* next = WriteBehindHandIn(*b.Behind, used);
  // Written out meanwhile, the chunk may come straight back as the next.
  std::memmove(next, rest, static_cast<size_t>(b.Fill - count));
  b.Chunk = next;
  b.Bytes = next;
}

/// Writes count bytes to file; a short write means the disk is full.
void WriteBlock(CopyBuffer& b, platform::File& file, int32_t count) {
  if (b.BeforeWrite) b.BeforeWrite();
  if (b.Behind) {
    if (WriteBehindFailed(*b.Behind)) SettleWrites(b);
  } else {
    int64_t done = 0;
    platform::BlockWrite(file, b.Bytes, count, &done);
    if (done < count) {
      int code = platform::PendingIOResult();
      if (code == 0 || code == kWriteFault) WriteFailed(code);
    }
    RuntimeCheckIO();
  }
  if (b.Debug) Write(*b.Debug, "W");
}

}  // namespace

void CopyBufferOpen(CopyBuffer& b, Console* debug) {
  b.Own.assign(static_cast<size_t>(kCopyBufferSize) + 1, 0);
  b.Bytes = b.Own.data();
  b.Fill = 0;
  b.Debug = debug;
}

void CopyBufferClose(CopyBuffer& b) {
  if (b.Behind) SettleWrites(b);
  b.Own.clear();
  b.Own.shrink_to_fit();
  b.Bytes = nullptr;
  b.Fill = 0;
}

void CopyBufferWriteBehind(CopyBuffer& b, platform::Pool& pool, platform::File& file,
                           size_t chunk_bytes) {
  if (b.Behind || b.Fill != 0) return;
  chunk_bytes = std::max(chunk_bytes, static_cast<size_t>(kCopyBufferSize) + 1);
  b.Behind = WriteBehindStart(pool, file, chunk_bytes, kChunks);
  if (!b.Behind) return;  // the buffer writes as it goes
  b.Chunk = WriteBehindChunk(*b.Behind);
  b.Bytes = b.Chunk;
  platform::SetStopHook(SettleAtStop, &b);
}

void CopyBufferFinishWrites(CopyBuffer& b) {
  if (b.Behind) SettleWrites(b);
}

void CopyBufferRead(CopyBuffer& b, platform::File& file, int32_t start, int32_t length) {
  // Callers cut what does not fit into pieces; this only keeps memory safe.
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  platform::Seek(file, start);
  RuntimeCheckIO();
  int64_t done = 0;
  platform::BlockRead(file, b.Bytes + b.Fill, length, &done);
  RuntimeCheckIO();
  // The file shrank since it was parsed: never copy a cut-off message.
  if (done < length) RuntimeError(kReadFault);
  b.Fill += static_cast<int32_t>(done);
  if (b.Debug) Write(*b.Debug, "r");
}

void CopyBufferFlush(CopyBuffer& b, platform::File& file) {
  WriteBlock(b, file, b.Fill);
  // Only the filled bytes are ever written, so the old bytes can stay:
  // clearing 64 KiB after every write would cost as much as a copy.
  if (b.Behind) MoveWindow(b, b.Fill);
  b.Fill = 0;
}

void CopyBufferFlushFront(CopyBuffer& b, platform::File& file, int32_t count) {
  WriteBlock(b, file, count);
  if (b.Behind)
    MoveWindow(b, count);
  else
    std::memmove(b.Bytes, b.Bytes + count, static_cast<size_t>(b.Fill - count));
  b.Fill -= count;
}

void CopyBufferAppend(CopyBuffer& b, std::string_view text) {
  size_t room = static_cast<size_t>(kCopyBufferSize - b.Fill);
  size_t n = std::min(text.size(), room);
  std::memcpy(b.Bytes + b.Fill, text.data(), n);
  b.Fill += static_cast<int32_t>(n);
}

}  // namespace neb
