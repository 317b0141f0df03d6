// The buffered line reader over the input message file: one 16384-byte
// buffer holding a contiguous stretch of the file, read through the one
// open input file of the run (its held input), knowing the file
// offset of every byte it hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/filespec.h"
#include "platform/pinned.h"

namespace neb {

/// Offset of the first CR or LF in p[0..n), or n; 16 or 8 bytes at a time,
/// since the parser scans every byte of the file this way.
size_t FindLineEnd(const uint8_t* p, size_t n);

struct MessageReader {
  uint8_t* Buffer = nullptr;  // BufferSize bytes, owned
  uint16_t BufferSize = 0;
  uint16_t Count = 0;         // valid bytes in Buffer
  uint16_t Index = 0;         // current byte
  int32_t BufferOffset = 0;   // file offset of Buffer[0]
  FileSpec* Spec = nullptr;   // the input file, not owned
  platform::HeldFiles* Input = nullptr;  // the run's held input, not owned
  std::string Held;           // a line's bytes that Buffer no longer holds
};

/// Creates the reader over spec, read through the held input; reads
/// nothing.
void ReaderCreate(MessageReader*& reader, FileSpec& spec, platform::HeldFiles& input);
/// Releases the buffer and the reader.
void ReaderFree(MessageReader*& reader);
/// Loads one buffer from the spec's ReadPos.
void ReaderFill(MessageReader& r);
/// File offset of the current byte.
int32_t ReaderPosition(const MessageReader& r);
/// Makes the byte at `offset` current; outside the file ends the run.
void ReaderGoTo(MessageReader& r, int32_t offset);
/// True when no byte is left.
bool ReaderAtEnd(const MessageReader& r);
/// Stands the reader at the end of the file, as a pass that read it all
/// leaves it, without reading.
void ReaderSkipToEnd(MessageReader& r);
/// One line as the parser reads it: the bytes up to CR or LF (cut to 255),
/// then one CR and one LF skipped where present. The view is valid until
/// the reader's next call.
std::string_view ReaderReadLine(MessageReader& r);

}  // namespace neb
