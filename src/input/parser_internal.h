// How the table build reads its input, which only the parser's tests set:
// the mapping or the reader, the stretches' size and the threads.
#pragma once

#include <cstdint>

#include "input/parser.h"

namespace neb {

/// How the phase reads the input: from one mapping on several threads,
/// or through the reader when MapInput is false. Tests force short
/// stretches so that every way two stretches meet is reached.
struct ParseTuning {
  bool MapInput = true;
  int64_t StretchBytes = 0;  // 0: a few stretches per thread
  int Threads = 0;           // beside the taking thread; 0: one a core, up to 8 (none on one); <0: none
};

/// BuildHeaderTable reading the input as `tuning` says.
void BuildHeaderTableWith(Console& console, MessageReader& reader, HeaderTable& table,
                          HeaderRecord& rec, const FileSpec& input, bool debug,
                          const ParseTuning& tuning);

}  // namespace neb
