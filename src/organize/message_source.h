// Where the output's kept messages come from: straight out of the input
// mapped into memory, or, where it cannot be mapped, read ahead in file
// order in large pieces; each read's failure stays with its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/filespec.h"
#include "record/header_record.h"
#include "organize/copy_buffer.h"
#include "platform/files.h"
#include "platform/pinned.h"
#include "store/index.h"

namespace neb {

/// Where one record's message lies in the input file.
struct MessageSpan {
  int32_t Start = 0;
  int32_t Length = 0;
};

/// The message range of every table record, by record number.
using MessageSpans = std::vector<MessageSpan>;

/// How the messages are fetched; tests lower the read-ahead or turn the
/// mapping off.
struct SourceTuning {
  size_t ReadAheadBytes = size_t{32} << 20;  // messages read ahead at a time
  bool MapInput = true;                      // false reads the input instead
};

struct MessageSource;
struct AheadMessage;

/// Opens the source over the input `files` holds, through its kept mapping
/// up to the size `input` had when the run began where it can be, filled on
/// `pool`'s threads. `spans` must outlive the source; a stale list costs
/// time only, since each use is checked against the record. A `debug`
/// console shows "r" after every read.
MessageSource* SourceOpen(platform::Pool& pool, platform::HeldFiles& files, const FileSpec& input,
                          const MessageSpans& spans, const SourceTuning& tuning, Console* debug);
/// Releases the source; the held files keep the mapping.
void SourceFree(MessageSource*& source);

/// True while the input is mapped.
bool SourceMapped(const MessageSource& s);
/// True when the spans cover every record of the index's table.
bool SourceSpansCover(const MessageSource& s, const MessageIndex& index);
/// The span of record recno; call only where SourceSpansCover holds and
/// recno is a record of the table.
const MessageSpan& SourceSpanOf(const MessageSource& s, int32_t recno);
/// Ends the run as a short read would if the mapped input no longer holds
/// every byte copied out of it; nothing when nothing was copied since.
void SourceCheck(MessageSource& s);
/// Asks the processor to load the first bytes of entry k's message.
void SourcePrefetch(const MessageSource& s, const MessageIndex& index, size_t k);

/// Asks the processor to load the span of entry k's record.
void SourcePrefetchSpan(const MessageSource& s, const MessageIndex& index, size_t k);

/// Appends `length` bytes of the input at `start` to the buffer, from the
/// mapping or by a read.
void SourceRead(MessageSource& s, CopyBuffer& b, int32_t start, int32_t length);
/// The last byte the latest SourceRead appended to the buffer, which must
/// have appended some; taken from the mapping where the read copied it.
uint8_t SourceLastByte(const MessageSource& s, const CopyBuffer& b);
/// The read-ahead copy of the current entry's message (rec is its record),
/// or null when it has none; gathers the next stretch when needed. Only for
/// an input that is not mapped.
const AheadMessage* SourceAheadFor(MessageSource& s, const MessageIndex& index,
                                   const HeaderRecord& rec);
/// As SourceRead, from the read-ahead copy m.
void SourceTake(const MessageSource& s, CopyBuffer& b, const AheadMessage& m, int32_t length);

}  // namespace neb
