// The "sending output to" phase: the new message file, the signature
// message followed by every kept message copied byte for byte in index
// order through one 65,520-byte copy buffer; then update or replace.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "files/filespec.h"
#include "input/header_record.h"
#include "platform/files.h"
#include "store/index.h"

namespace neb {

inline constexpr int32_t kCopyBufferSize = 65520;

/// Where one record's message lies in the input file.
struct MessageSpan {
  int32_t Start = 0;
  int32_t Length = 0;
};

/// The message range of every table record by record number, noted while
/// the index is built. The writer reads messages ahead in file order from
/// it and checks it against each record it copies, so a stale list costs
/// time only.
std::vector<MessageSpan>& MessageSpans();

/// Bytes of messages the writer reads ahead at a time (tests lower it),
/// where the input cannot be mapped.
inline size_t ReadAheadBytes = size_t{32} << 20;

/// False makes the writer read the input instead of mapping it (tests).
inline bool MapInputFile = true;

struct CopyBuffer {
  std::vector<uint8_t> Bytes;  // 65,521 allocated, 65,520 usable
  int32_t Fill = 0;
};

void CopyBufferOpen(CopyBuffer& b);
void CopyBufferClear(CopyBuffer& b);
void CopyBufferClose(CopyBuffer& b);
/// Reads `length` bytes at `start` of file into the buffer.
void CopyBufferRead(CopyBuffer& b, platform::File& file, int32_t start, int32_t length);
/// Writes the filled bytes to file and clears the buffer.
void CopyBufferFlush(CopyBuffer& b, platform::File& file);
/// Appends text's bytes.
void CopyBufferAppend(CopyBuffer& b, std::string_view text);

/// The phase. `input` and `output` are the driver's InputSpec and
/// OutputSpec; after update or replace they name the swapped files.
void WriteOutput(MessageIndex& index, const HeaderRecord& rec,
                 FileSpec& input, FileSpec& output);

}  // namespace neb
