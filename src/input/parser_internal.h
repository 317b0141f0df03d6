// The table build's inner parts, which only the parser's tests reach: how
// it reads its input (the mapping or the reader, the stretches' size and the
// threads), the header line parsers and the scan of the bytes in blocks.
#pragma once

#include <cstdint>
#include <string_view>

#include "input/parser.h"

namespace neb {

/// How the phase reads the input: from one mapping on several threads,
/// or through the reader when MapInput is false. Tests force short
/// stretches so that every way two stretches meet is reached.
struct ParseTuning {
  bool MapInput = true;
  int64_t StretchBytes = 0;  // 0: a few stretches per thread
  // Threads beside the taking thread; 0: one a core and one per 12 MiB of
  // input, up to 8 (none on one core); below 0: none.
  int Threads = 0;
};

/// The header lines' fields into a record cleared before: the date and
/// time from fixed columns of the Date line, the sender's name and id from
/// the From line, the subject behind the Subj line's colon.
void ParseDateLine(std::string_view line, HeaderRecord& rec);
void ParseFromLine(std::string_view line, HeaderRecord& rec);
void ParseSubjLine(std::string_view line, HeaderRecord& rec);

/// 64 bytes of the input as bit masks, bit k for byte k: where a line ends
/// (CR or LF), the blanks and the D's: the first bytes of the lines that
/// end a message.
struct LineBlock {
  uint64_t Ends = 0;
  uint64_t Blanks = 0;
  uint64_t Ds = 0;
};

/// The masks of the 64 bytes at p, with the machine's vector compares
/// where it has them.
LineBlock ScanLineBlock(const char* p);
/// Its Ends alone.
uint64_t ScanLineEnds(const char* p);
/// The same in plain C++, eight bytes at a time.
LineBlock ScanLineBlockPortable(const char* p);

/// One call of the parse over the file's bytes, for the tests: the
/// message whose Date line starts at date_offset goes into rec; Stop is
/// where its ending line starts (or the size), and when there is one, what
/// it is and where the line after it starts.
struct MessageInBytes {
  int64_t Stop = 0;
  bool EndsAtDate = false;
  int64_t EndingNext = 0;
};
MessageInBytes ParseMessageInBytes(std::string_view bytes, int64_t date_offset, HeaderRecord& rec);

/// BuildHeaderTable reading the input as `tuning` says.
void BuildHeaderTableWith(Console& console, MessageReader& reader, HeaderTable& table,
                          HeaderRecord& rec, const FileSpec& input, bool debug,
                          const ParseTuning& tuning);

}  // namespace neb
