// The copy buffer. A short write means the disk is full, the one write
// failure that gets its own message.
#include "organize/copy_buffer.h"

#include <algorithm>
#include <cstring>

#include "driver/console.h"
#include "driver/fatal.h"
#include "platform/error_codes.h"

namespace neb {

namespace {

/// Writes count bytes to file; a short write means the disk is full.
void WriteBlock(CopyBuffer& b, platform::File& file, int32_t count) {
  if (b.BeforeWrite) b.BeforeWrite();
  int64_t done = 0;
  platform::BlockWrite(file, b.Bytes.data(), count, &done);
  if (done < count) {
    int code = platform::PendingIOResult();
    if (code == 0 || code == kWriteFault) {
      platform::IOResult();
      Fatal(";not enough disk space left", 1);
    }
  }
  RuntimeCheckIO();
  if (b.Debug) Write("W");
}

}  // namespace

void CopyBufferOpen(CopyBuffer& b, bool debug) {
  b.Bytes.assign(static_cast<size_t>(kCopyBufferSize) + 1, 0);
  b.Fill = 0;
  b.Debug = debug;
}

void CopyBufferClose(CopyBuffer& b) {
  b.Bytes.clear();
  b.Bytes.shrink_to_fit();
  b.Fill = 0;
}

void CopyBufferRead(CopyBuffer& b, platform::File& file, int32_t start, int32_t length) {
  // Callers cut what does not fit into pieces; this only keeps memory safe.
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  platform::Seek(file, start);
  RuntimeCheckIO();
  int64_t done = 0;
  platform::BlockRead(file, b.Bytes.data() + b.Fill, length, &done);
  RuntimeCheckIO();
  // The file shrank since it was parsed: never copy a cut-off message.
  if (done < length) RuntimeError(kReadFault);
  b.Fill += static_cast<int32_t>(done);
  if (b.Debug) Write("r");
}

void CopyBufferFlush(CopyBuffer& b, platform::File& file) {
  WriteBlock(b, file, b.Fill);
  // Only the filled bytes are ever written, so the old bytes can stay:
  // clearing 64 KiB after every write would cost as much as a copy.
  b.Fill = 0;
}

void CopyBufferFlushFront(CopyBuffer& b, platform::File& file, int32_t count) {
  WriteBlock(b, file, count);
  std::memmove(b.Bytes.data(), b.Bytes.data() + count, static_cast<size_t>(b.Fill - count));
  b.Fill -= count;
}

void CopyBufferAppend(CopyBuffer& b, std::string_view text) {
  size_t room = static_cast<size_t>(kCopyBufferSize - b.Fill);
  size_t n = std::min(text.size(), room);
  std::memcpy(b.Bytes.data() + b.Fill, text.data(), n);
  b.Fill += static_cast<int32_t>(n);
}

}  // namespace neb
