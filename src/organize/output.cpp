// The output writer: the signature message, then every kept message copied
// byte for byte in index order. Consecutive messages gather in one copy
// buffer, which is written out only when the next message would fill it.
#include "organize/output.h"

#include <algorithm>
#include <string>
#include <utility>

#include "report/console.h"
#include "report/fatal.h"
#include "files/replace.h"
#include "organize/copy_buffer.h"
#include "record/header_record.h"
#include "organize/signature.h"
#include "platform/pinned.h"
#include "store/table.h"

namespace neb {

namespace {

constexpr uint8_t kEsc = 27;
constexpr std::string_view kLineEnd = "\r\n";

bool IsLineEnd(uint8_t byte) { return byte == 13 || byte == 10; }

/// Copies a message longer than the buffer through the emptied buffer, one
/// buffer-sized piece after the other; returns its last byte.
uint8_t CopyInPieces(CopyBuffer& b, MessageSource& source, platform::File& out,
                     int32_t start, int32_t length) {
  uint8_t last = 0;
  while (length > 0) {
    int32_t piece = std::min(length, kCopyBufferSize);
    SourceRead(source, b, start, piece);
    last = b.Bytes[b.Fill - 1];
    CopyBufferFlush(b, out);
    start += piece;
    length -= piece;
  }
  return last;
}

/// Copies one kept message, from its read-ahead copy `ahead` when there is
/// one. Only the file's last message can end without a line end; it gets CR
/// LF, or the next message's "Date:  " line would be glued to its last line
/// and lost to a later run. Those two bytes count when deciding whether the
/// buffer must be written first.
void CopyMessage(CopyBuffer& b, MessageSource& source, platform::File& out,
                 const AheadMessage* ahead, int32_t start, int32_t length) {
  if (length >= kCopyBufferSize - b.Fill && b.Fill > 0) CopyBufferFlush(b, out);
  if (length > kCopyBufferSize) {
    if (!IsLineEnd(CopyInPieces(b, source, out, start, length))) CopyBufferAppend(b, kLineEnd);
    return;
  }
  int32_t before = b.Fill;
  if (ahead)
    SourceTake(source, b, *ahead, length);
  else
    SourceRead(source, b, start, length);
  if (length <= 0) return;
  if (IsLineEnd(ahead ? b.Bytes[b.Fill - 1] : SourceLastByte(source, b))) return;
  // With its CR LF the message no longer fits behind what stood before it.
  if (before > 0 && before + length + 2 >= kCopyBufferSize) CopyBufferFlushFront(b, out, before);
  // Even alone it does not fit: it is its own piece, CR LF follows it.
  if (b.Fill + 2 > kCopyBufferSize) CopyBufferFlush(b, out);
  CopyBufferAppend(b, kLineEnd);
}

/// Esc stops the run; any other waiting key is consumed.
void CheckEscape(Console& console, MessageSource& source) {
  if (!KeyWaiting(console)) return;
  SourceCheck(source);
  WaitKey(console);
  if (console.LastKey == kEsc) Fatal(";escaped while writing output file", 1);
}

/// After the copy of an entry's message: the meter, then the keyboard.
void StepAfterEntry(Console& console, MessageSource& source, bool meter) {
  if (meter) {
    if (SourceMapped(source) && ProgressStepWrites(console, 1)) SourceCheck(source);
    ProgressStep(console, 1);
  }
  CheckEscape(console, source);
}

constexpr size_t kPrefetchAhead = 8;  // entries
constexpr size_t kSpanAhead = 32;     // entries

/// CopyKeptMessages for a mapped input: the ranges noted with the keys
/// are the records' own, so no record needs loading to find its message.
/// The walk ends as the index's own does, past the end with `rec` zeroed.
void CopyKeptMappedMessages(Console& console, MessageIndex& index, HeaderRecord& rec,
                            MessageSource& source, CopyBuffer& b, platform::File& out,
                            bool meter) {
  if (meter) ProgressStart(console, static_cast<int32_t>(IndexCount(index)));
  const size_t count = IndexCount(index);
  const auto records = static_cast<size_t>(std::max(TableCount(IndexTable(index)), 0));
  for (size_t k = 0; k < count; ++k) {
    IndexMoveTo(index, k);
    // Key order jumps about the input and the spans: start loading a later
    // message now, and the span of one further on, which that load needs.
    if (k + kPrefetchAhead < count) SourcePrefetch(source, index, k + kPrefetchAhead);
    if (k + kSpanAhead < count) SourcePrefetchSpan(source, index, k + kSpanAhead);
    if (!IndexIsBlankAt(index, k)) {
      const int32_t recno = IndexRecNoAt(index, k);
      // A number outside the table stops the run as loading it would.
      if (recno < 0 || static_cast<size_t>(recno) >= records)
        TableGoTo(IndexTable(index), recno, RecordBytes(rec));
      const MessageSpan& span = SourceSpanOf(source, recno);
      CopyMessage(b, source, out, nullptr, span.Start, span.Length);
    }
    StepAfterEntry(console, source, meter);
  }
  // Past the end as the index's own walk ends, without a fetch: the
  // table's pages may be gone.
  IndexMoveTo(index, count);
  TableClearRecord(IndexTable(index), RecordBytes(rec));
}

/// True when the copy takes every message out of the input's kept mapping
/// by its span and fetches no record: the mapping covers the input as it
/// was when the run began, and the spans cover the table.
bool CopyFetchesNoRecord(const platform::HeldFiles& files, const FileSpec& input,
                         const MessageSpans& spans, const MessageIndex& index,
                         const OutputMode& mode) {
  const auto records = static_cast<size_t>(std::max(TableCount(IndexTable(index)), 0));
  return mode.Tuning.MapInput && files.map && input.Size > 0 && files.map_size >= input.Size &&
         spans.size() == records && IndexCount(index) <= records;
}

/// Copies every entry not blanked as a duplicate, in index order, each
/// entry's record fetched into `rec`.
void CopyKeptMessages(Console& console, MessageIndex& index, HeaderRecord& rec,
                      MessageSource& source, CopyBuffer& b, platform::File& out, bool meter) {
  if (SourceMapped(source) && SourceSpansCover(source, index)) {
    CopyKeptMappedMessages(console, index, rec, source, b, out, meter);
    return;
  }
  if (meter) ProgressStart(console, static_cast<int32_t>(IndexCount(index)));
  IndexFirst(index, RecordBytes(rec));
  while (!IndexEof(index)) {
    if (!IndexIsBlank(index)) {
      const AheadMessage* m = SourceMapped(source) ? nullptr : SourceAheadFor(source, index, rec);
      CopyMessage(b, source, out, m, GetStart(rec), GetLength(rec));
    }
    IndexNext(index, RecordBytes(rec));
    StepAfterEntry(console, source, meter);
  }
}

/// Puts the new file in the input's place (update or replace mode). `held`
/// is the new file, open: what is moved and swapped is that file, whatever
/// another process makes of its name.
void ReplaceInput(Console& console, platform::HeldFiles& files, FileSpec& input, FileSpec& output,
                  bool replace, platform::File& held) {
  Say(console, "");
  WriteLine(console, std::string(replace ? "replac" : "updat") + "ing files");
  // The input must still be the file that was read, before any name changes
  // and again after the move, which may be a long copy.
  RefuseChangedInput(files, input);
  MoveToInputDir(console, output, input, files, &held);
  RefuseChangedInput(files, input);
  RefuseChangedOutput(output, held);
  SwapFileNames(console, output, input);
  if (replace) {
    // The old file, now under the numbered name, goes only as it was read.
    RefuseChangedInput(files, input);
    Say(console, "deleting original file");
    DeleteOldInput(files, input);
  }
}

/// Creates the new file under the next free number of the output location.
void CreateOutputFile(Console& console, const platform::FileModes& modes, platform::File& out,
                      FileSpec& output, std::string& out_name) {
  Write(console, "sending output to ");
  FlushConsole(console);
  NumberExtension(output);
  out_name = FileSpecName(output);
  WriteLine(console, HostName(out_name));
  // Created exclusively: a file that appeared under the chosen name since
  // it was found free is never replaced.
  platform::CreateNew(out, out_name, modes);
  CheckIOOrFatal(ProblemWith("opening", out_name));
}

/// The signature, then every kept message, all written out.
void CopyAllMessages(Console& console, MessageIndex& index, MessageSpans& spans,
                     platform::HeldFiles& files, const FileSpec& input, platform::File& out,
                     const OutputMode& mode) {
  // The input as opened at the end-of-file repair, never reopened by name:
  // what is copied is what was parsed.
  platform::TakeInputGroup(files, out);
  CopyBuffer b;
  CopyBufferOpen(b, mode.Debug ? &console : nullptr);
  // In debug mode every write shows as it is made; otherwise the file is
  // written behind the copy.
  if (!mode.Debug && mode.WriteBehindBytes > 0) CopyBufferWriteBehind(b, IndexPool(index), out, mode.WriteBehindBytes);
  WriteSignature(b, out);
  // The table's pages go back before the input's first pages, whose room
  // the index took, come back into the mapping: with both in memory, a run
  // over 2 GiB of mail would need more than its input, its .tbl and 96 MiB.
  if (CopyFetchesNoRecord(files, input, spans, index, mode)) TableReleasePages(IndexTable(index));
  MessageSource* source = SourceOpen(IndexPool(index), files, input, spans, mode.Tuning,
                                     mode.Debug ? &console : nullptr);
  b.BeforeWrite = [source] { SourceCheck(*source); };
  HeaderRecord rec{};
  CopyKeptMessages(console, index, rec, *source, b, out, !mode.Debug);
  if (b.Fill > 0) CopyBufferFlush(b, out);
  b.BeforeWrite = nullptr;
  // Every byte is out of the input now: it is unmapped while the last
  // chunks are written.
  SourceFree(source);
  CopyBufferFinishWrites(b);
  CopyBufferClose(b);
  spans.clear();
  spans.shrink_to_fit();
}

}  // namespace

void WriteOutput(Console& console, MessageIndex& index, MessageSpans spans,
                 platform::HeldFiles& files, FileSpec& input, FileSpec& output,
                 const OutputMode& mode) {
  platform::File out;
  std::string out_name;
  CreateOutputFile(console, files.modes, out, output, out_name);
  CopyAllMessages(console, index, spans, files, input, out, mode);
  if (mode.Debug)
    WriteLine(console, "");
  else
    ProgressDone(console);

  bool swap = mode.Replace || mode.Update;
  // The new file must be on stable storage before any name changes.
  if (swap) {
    platform::Sync(out);
    RuntimeCheckIO();
  }
  // A second descriptor keeps the new file in hand through the swap.
  platform::File held = swap ? platform::DuplicateForWriting(out) : platform::File{};
  platform::Close(out);
  CheckIOOrFatal(ProblemWith("closing", out_name));
  FileSpecRefresh(output);
  if (swap) ReplaceInput(console, files, input, output, mode.Replace, held);
  platform::CloseDuplicate(held);
}

}  // namespace neb
