// The output's copy buffer: 65,520 bytes in which the signature and the kept
// messages gather on their way to the new file, which is written only when
// the buffer is full.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace neb {

inline constexpr int32_t kCopyBufferSize = 65520;

struct CopyBuffer {
  std::vector<uint8_t> Bytes;  // 65,521 allocated, 65,520 usable
  int32_t Fill = 0;
  bool Debug = false;                 // "r" after each read, "W" after each write
  std::function<void()> BeforeWrite;  // called before every write, when set
};

/// Allocates the buffer, empty; `debug` shows its reads and writes.
void CopyBufferOpen(CopyBuffer& b, bool debug = false);
void CopyBufferClose(CopyBuffer& b);
/// Reads `length` bytes at `start` of file into the buffer.
void CopyBufferRead(CopyBuffer& b, platform::File& file, int32_t start, int32_t length);
/// Writes the filled bytes to file and clears the buffer.
void CopyBufferFlush(CopyBuffer& b, platform::File& file);
/// Writes only the first count bytes and moves the rest to the front.
void CopyBufferFlushFront(CopyBuffer& b, platform::File& file, int32_t count);
/// Appends text's bytes, as many as fit.
void CopyBufferAppend(CopyBuffer& b, std::string_view text);

}  // namespace neb
