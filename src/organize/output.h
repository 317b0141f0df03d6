// The "sending output to" phase: the new message file, the signature
// message followed by every kept message copied byte for byte in index
// order through the copy buffer; then update or replace.
#pragma once

#include "files/filespec.h"
#include "organize/message_source.h"
#include "platform/pinned.h"
#include "report/console.h"
#include "store/index.h"

namespace neb {

/// The run's modes the phase follows.
struct OutputMode {
  bool Debug = false;    // read and write letters in place of the meter
  bool Update = false;   // the new file takes the input's name, the old one a number
  bool Replace = false;  // as Update, then the old file goes; wins over Update
  SourceTuning Tuning;
  // Outside debug mode the file is written behind the copy, in chunks of
  // this size; 0 writes each buffer at once, as debug mode does. Chunks of
  // a few MiB or more fall out of the processor's caches between the copy
  // and the write, which then costs twice as much.
  size_t WriteBehindBytes = size_t{1} << 20;
};

/// The phase, over the input `files` holds. `input` and `output` are the
/// run's input spec and output location; after update or replace they name
/// the swapped files. `spans` are the message ranges the index build noted;
/// the phase releases them once the messages are copied.
void WriteOutput(Console& console, MessageIndex& index, MessageSpans spans,
                 platform::HeldFiles& files, FileSpec& input, FileSpec& output,
                 const OutputMode& mode);

}  // namespace neb
