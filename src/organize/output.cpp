// The output writer: the signature message, then every kept message copied
// byte for byte in index order. Consecutive messages gather in one copy
// buffer, which is written out only when the next message would fill it.
#include "organize/output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/console.h"
#include "driver/fatal.h"
#include "driver/options.h"
#include "files/replace.h"
#include "organize/signature.h"
#include "platform/error_codes.h"
#include "platform/pinned.h"

namespace neb {

namespace {

constexpr uint8_t kEsc = 27;
constexpr std::string_view kLineEnd = "\r\n";
// Gaps between wanted messages up to this size are read through: cheaper
// than another seek and read.
constexpr int64_t kReadThroughGap = 16384;
constexpr int64_t kRunBytes = 256 * 1024;  // one read of the input

// ---- messages read ahead ---------------------------------------------
//
// The kept messages are copied in index order, which jumps all over the
// input; read one at a time, each would cost a seek and a read. Instead the
// messages of the next stretch of the index are gathered at once, reading
// the input in file order in large pieces, and the copy takes them from
// memory. What a read of its own would have met (an I/O error, or a file
// that ends before the message does) stays with the message and is raised
// when the copy reaches it, so the output file and the run end the same.

struct AheadMessage {
  size_t Entry = 0;    // its index entry
  int32_t Start = 0;
  int32_t Length = 0;
  size_t At = 0;       // its first byte in ReadAhead::Bytes
  int64_t Got = 0;     // bytes the input delivered
  int Error = 0;       // I/O code its read left, 0 when none
};

// Memory taken with malloc, which answers "no room" with null instead of
// ending the run: without room the messages are simply read one by one.
struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t[], FreeBytes>;

struct ReadAhead {
  Block Bytes;                         // the stretch's messages, in index order
  size_t Room = 0;
  Block Run;                           // one piece of the input
  std::vector<AheadMessage> Messages;  // in index order
  size_t Next = 0;                     // first message not yet copied
  size_t EndEntry = 0;                 // first entry not looked at yet
};

Block NewBlock(size_t bytes) { return Block(static_cast<uint8_t*>(std::malloc(bytes))); }

/// Gives the read-ahead room for `bytes`, without clearing it; false when
/// there is none. A stretch cut by the limit gets the whole limit at once,
/// so the next, a little longer one finds room without new memory to fault in.
bool ReserveAhead(ReadAhead& a, size_t bytes) {
  if (!a.Run) a.Run = NewBlock(kRunBytes);
  if (!a.Run) return false;
  if (bytes <= a.Room) return true;
  const size_t room = bytes < ReadAheadBytes / 2 ? bytes : std::max(bytes, ReadAheadBytes);
  a.Bytes.reset();
  a.Bytes = NewBlock(room);
  a.Room = a.Bytes ? room : 0;
  return a.Bytes != nullptr;
}

/// True when entry k was blanked as a duplicate.
bool EntryIsBlank(const MessageIndex& index, size_t k) {
  const uint8_t* key = index.Entries.data() + k * index.EntrySize;
  return std::all_of(key, key + index.KeyLength, [](uint8_t c) { return c == ' '; });
}

/// The entry's message range when it can be read ahead: known, and short
/// enough to go through the buffer in one piece.
bool AheadSpan(const MessageIndex& index, size_t k, MessageSpan& span) {
  const std::vector<MessageSpan>& spans = MessageSpans();
  const auto recno = static_cast<uint32_t>(IndexRecNoAt(index, k));
  if (recno >= spans.size()) return false;
  span = spans[recno];
  return span.Start >= 0 && span.Length > 0 && span.Length <= kCopyBufferSize;
}

/// Reads input bytes first..end into Run and hands each message of
/// order[from..to) its part, with the I/O code the read left.
void ReadRun(ReadAhead& a, platform::File& in, const std::vector<size_t>& order, size_t from,
             size_t to, int64_t first, int64_t end) {
  platform::Seek(in, first);
  int64_t done = 0;
  platform::BlockRead(in, a.Run.get(), end - first, &done);
  const int code = platform::IOResult();
  for (size_t i = from; i < to; ++i) {
    AheadMessage& m = a.Messages[order[i]];
    m.Error = code;
    m.Got = std::clamp<int64_t>(first + done - m.Start, 0, m.Length);
    std::memcpy(a.Bytes.get() + m.At, a.Run.get() + (m.Start - first), static_cast<size_t>(m.Got));
  }
}

/// Reads the gathered messages in file order, in runs of nearby ones.
void ReadInFileOrder(ReadAhead& a, platform::File& in) {
  // Sorted as start (never negative) above message number: plain numbers
  // sort faster than through the messages.
  std::vector<uint64_t> keys(a.Messages.size());
  for (size_t i = 0; i < keys.size(); ++i)
    keys[i] = static_cast<uint64_t>(a.Messages[i].Start) << 32 | i;
  std::sort(keys.begin(), keys.end());
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<size_t>(keys[i] & 0xFFFFFFFFu);
  for (size_t i = 0; i < order.size();) {
    const AheadMessage& head = a.Messages[order[i]];
    const int64_t first = head.Start;
    int64_t end = first + head.Length;
    size_t j = i + 1;
    for (; j < order.size(); ++j) {
      const AheadMessage& m = a.Messages[order[j]];
      const int64_t m_end = std::max<int64_t>(end, int64_t{m.Start} + m.Length);
      if (m.Start - end > kReadThroughGap || m_end - first > kRunBytes) break;
      end = m_end;
    }
    ReadRun(a, in, order, i, j, first, end);
    i = j;
  }
}

/// Gathers the kept messages from entry `from` on, up to ReadAheadBytes.
void Gather(ReadAhead& a, const MessageIndex& index, size_t from, platform::File& in) {
  a.Messages.clear();
  a.Next = 0;
  size_t total = 0;
  size_t k = from;
  for (; k < IndexCount(index); ++k) {
    MessageSpan span;
    if (EntryIsBlank(index, k) || !AheadSpan(index, k, span)) continue;
    const auto length = static_cast<size_t>(span.Length);
    if (total + length > ReadAheadBytes && !a.Messages.empty()) break;
    a.Messages.push_back({k, span.Start, span.Length, total, 0, 0});
    total += length;
  }
  a.EndEntry = k;
  if (ReserveAhead(a, total)) {
    ReadInFileOrder(a, in);
  } else {
    a.Messages.clear();
    a.EndEntry = IndexCount(index);  // no room: read every message by itself
  }
}

/// The read-ahead copy of the current entry's message, or null when it has
/// none; gathers the next stretch when the copy has passed the last one.
const AheadMessage* AheadFor(ReadAhead& a, const MessageIndex& index, const HeaderRecord& rec,
                             platform::File& in) {
  const size_t entry = index.Position;
  // A code still pending would be taken for a read's own.
  if (entry >= a.EndEntry && platform::PendingIOResult() == 0) Gather(a, index, entry, in);
  while (a.Next < a.Messages.size() && a.Messages[a.Next].Entry < entry) ++a.Next;
  if (a.Next == a.Messages.size()) return nullptr;
  const AheadMessage& m = a.Messages[a.Next];
  if (m.Entry != entry || m.Start != GetStart(rec) || m.Length != GetLength(rec)) return nullptr;
  ++a.Next;
  return &m;
}

/// As CopyBufferRead, from the read-ahead copy of the message.
void CopyBufferTake(CopyBuffer& b, const ReadAhead& a, const AheadMessage& m, int32_t length) {
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  if (m.Error != 0) RuntimeError(m.Error);
  if (m.Got < length) RuntimeError(kReadFault);
  std::memcpy(b.Bytes.data() + b.Fill, a.Bytes.get() + m.At, static_cast<size_t>(length));
  b.Fill += length;
  if (Options().Debug) Write("r");
}

// ---- the input mapped -------------------------------------------------
//
// Where the input can be mapped, kept messages are copied straight out of
// the mapping: the input is not read again. A file that shrank since the
// run began must still stop the run at the first cut-off message, as a
// short read would, before anything more is shown or written. A copy that
// reaches a page wholly past the new end fails at once; bytes of the last
// page past the end read as zeros, so before every write, meter dot, debug
// letter and key the file's size is checked against the furthest byte
// copied since the last check. Between a cut-off message and that check
// nothing can be seen, so the run ends as the read would have ended it.

struct InputMap {
  platform::File* File = nullptr;
  const uint8_t* Bytes = nullptr;
  int64_t Size = 0;
  int64_t Reach = 0;  // end of the furthest byte copied and not yet checked
};

InputMap* mapped_input = nullptr;  // while the kept messages are copied

/// Ends the run as a short read would if the input no longer holds every
/// byte copied out of it.
void CheckMappedBytes(InputMap& map) {
  if (map.Reach == 0) return;
  const int64_t size = platform::FileSizeOf(*map.File);
  RuntimeCheckIO();
  if (size < map.Reach) RuntimeError(kReadFault);
  map.Reach = 0;
}

/// As CopyBufferRead, from the mapping.
void CopyBufferFromMap(CopyBuffer& b, InputMap& map, int32_t start, int32_t length) {
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  if (start < 0) RuntimeError(kReadFault);
  const int64_t end = int64_t{start} + length;
  if (length > 0) {
    if (end > map.Size) RuntimeError(kReadFault);
    if (!platform::CopyFromMapping(b.Bytes.data() + b.Fill, map.Bytes + start,
                                   static_cast<size_t>(length)))
      RuntimeError(kReadFault);
    map.Reach = std::max(map.Reach, end);
  }
  b.Fill += length;
  if (Options().Debug) {
    CheckMappedBytes(map);
    Write("r");
  }
}

/// CopyBufferRead, or its mapped form while the input is mapped.
void ReadMessageBytes(CopyBuffer& b, platform::File& in, int32_t start, int32_t length) {
  if (mapped_input)
    CopyBufferFromMap(b, *mapped_input, start, length);
  else
    CopyBufferRead(b, in, start, length);
}

/// Maps the input up to its size when the run began (a file that grew is
/// read no further); the map is left empty when that cannot be done.
void MapInput(InputMap& map, platform::File& in, const FileSpec& input) {
  map.File = &in;
  if (!MapInputFile) return;
  int64_t size = platform::FileSizeOf(in);
  if (platform::IOResult() != 0) return;
  if (input.Size > 0) size = std::min<int64_t>(size, input.Size);
  map.Bytes = platform::MapForReading(in, size);
  if (map.Bytes) map.Size = size;
}

// ---- copying ----------------------------------------------------------

bool IsLineEnd(uint8_t byte) { return byte == 13 || byte == 10; }

/// Writes count bytes to file; a short write means the disk is full.
void WriteBlock(platform::File& file, const uint8_t* data, int32_t count) {
  if (mapped_input) CheckMappedBytes(*mapped_input);
  int64_t done = 0;
  platform::BlockWrite(file, data, count, &done);
  if (done < count) {
    int code = platform::PendingIOResult();
    if (code == 0 || code == 101) {
      platform::IOResult();
      Fatal(";not enough disk space left", 1);
    }
  }
  RuntimeCheckIO();
  if (Options().Debug) Write("W");
}

/// Writes only the first count bytes and moves the rest to the front.
void FlushFront(CopyBuffer& b, platform::File& out, int32_t count) {
  WriteBlock(out, b.Bytes.data(), count);
  std::memmove(b.Bytes.data(), b.Bytes.data() + count, static_cast<size_t>(b.Fill - count));
  b.Fill -= count;
}

/// Copies a message longer than the buffer through the emptied buffer, one
/// buffer-sized piece after the other; returns its last byte.
uint8_t CopyInPieces(CopyBuffer& b, platform::File& in, platform::File& out,
                     int32_t start, int32_t length) {
  uint8_t last = 0;
  while (length > 0) {
    int32_t piece = std::min(length, kCopyBufferSize);
    ReadMessageBytes(b, in, start, piece);
    last = b.Bytes[static_cast<size_t>(b.Fill - 1)];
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
void CopyMessage(CopyBuffer& b, platform::File& in, platform::File& out, const ReadAhead& a,
                 const AheadMessage* ahead, int32_t start, int32_t length) {
  if (length >= kCopyBufferSize - b.Fill && b.Fill > 0) CopyBufferFlush(b, out);
  if (length > kCopyBufferSize) {
    if (!IsLineEnd(CopyInPieces(b, in, out, start, length))) CopyBufferAppend(b, kLineEnd);
    return;
  }
  int32_t before = b.Fill;
  if (ahead)
    CopyBufferTake(b, a, *ahead, length);
  else
    ReadMessageBytes(b, in, start, length);
  if (length <= 0 || IsLineEnd(b.Bytes[static_cast<size_t>(b.Fill - 1)])) return;
  // With its CR LF the message no longer fits behind what stood before it.
  if (before > 0 && before + length + 2 >= kCopyBufferSize) FlushFront(b, out, before);
  // Even alone it does not fit: it is its own piece, CR LF follows it.
  if (b.Fill + 2 > kCopyBufferSize) CopyBufferFlush(b, out);
  CopyBufferAppend(b, kLineEnd);
}

/// Esc stops the run; any other waiting key is consumed.
void CheckEscape() {
  if (!KeyWaiting()) return;
  if (mapped_input) CheckMappedBytes(*mapped_input);
  WaitKey();
  if (LastKey == kEsc) Fatal(";escaped while writing output file", 1);
}

void CloseOrFatal(platform::File& f, const std::string& name) {
  platform::Close(f);
  if (CheckIO()) Fatal(";problem closing " + FatalName(name) + ";# $", 1);
}

/// After the copy of an entry's message: the meter, then the keyboard.
void StepAfterEntry(bool meter) {
  if (meter) {
    if (mapped_input && ProgressStepWrites(1)) CheckMappedBytes(*mapped_input);
    ProgressStep(1);
  }
  CheckEscape();
}

/// True when the noted message ranges cover every record of the table.
bool SpansCoverTable(const MessageIndex& index) {
  const auto records = static_cast<size_t>(std::max(TableCount(*index.Table), 0));
  return MessageSpans().size() == records && IndexCount(index) <= records;
}

constexpr size_t kPrefetchAhead = 4;  // entries

/// Asks the processor to load the first bytes of entry k's message.
void PrefetchMessage(const MessageIndex& index, const InputMap& map, size_t k) {
  const std::vector<MessageSpan>& spans = MessageSpans();
  const auto recno = static_cast<uint32_t>(IndexRecNoAt(index, k));
  if (recno >= spans.size()) return;
  const MessageSpan& span = spans[recno];
  if (span.Start < 0 || span.Length <= 0 || int64_t{span.Start} + span.Length > map.Size) return;
  const uint8_t* at = map.Bytes + span.Start;
  const int32_t lines = std::min<int32_t>(span.Length, 512);
  for (int32_t b = 0; b < lines; b += 64) __builtin_prefetch(at + b);
}

/// CopyKeptMessages for a mapped input: the ranges noted with the keys
/// are the records' own, so no record needs loading to find its message.
/// The walk ends as the index's own does, past the end with a zeroed record.
void CopyKeptMappedMessages(MessageIndex& index, CopyBuffer& b, platform::File& in,
                            platform::File& out) {
  const std::vector<MessageSpan>& spans = MessageSpans();
  const bool meter = !Options().Debug;
  if (meter) ProgressStart(static_cast<int32_t>(IndexCount(index)));
  const ReadAhead none;
  const size_t count = IndexCount(index);
  for (size_t k = 0; k < count; ++k) {
    index.Position = k;
    // Key order jumps about the input: start loading a later message now.
    if (k + kPrefetchAhead < count) PrefetchMessage(index, *mapped_input, k + kPrefetchAhead);
    if (!EntryIsBlank(index, k)) {
      const int32_t recno = IndexRecNoAt(index, k);
      // A number outside the table stops the run as loading it would.
      if (recno < 0 || static_cast<size_t>(recno) >= spans.size()) TableGoTo(*index.Table, recno);
      const MessageSpan& span = spans[static_cast<size_t>(recno)];
      CopyMessage(b, in, out, none, nullptr, span.Start, span.Length);
    }
    StepAfterEntry(meter);
  }
  IndexGoPastEnd(index);
}

/// Copies every entry not blanked as a duplicate, in index order.
void CopyKeptMessages(MessageIndex& index, const HeaderRecord& rec,
                      CopyBuffer& b, platform::File& in, platform::File& out) {
  if (mapped_input && SpansCoverTable(index)) {
    CopyKeptMappedMessages(index, b, in, out);
    return;
  }
  bool meter = !Options().Debug;
  if (meter) ProgressStart(static_cast<int32_t>(IndexCount(index)));
  ReadAhead ahead;
  IndexFirst(index);
  while (!IndexEof(index)) {
    if (!IndexIsBlank(index)) {
      const AheadMessage* m = mapped_input ? nullptr : AheadFor(ahead, index, rec, in);
      CopyMessage(b, in, out, ahead, m, GetStart(rec), GetLength(rec));
    }
    IndexNext(index);
    StepAfterEntry(meter);
  }
}

/// Puts the new file in the input's place (update or replace mode).
void ReplaceInput(FileSpec& input, FileSpec& output, bool replace) {
  Say("");
  WriteLine(std::string(replace ? "replac" : "updat") + "ing files");
  // The input must still be the file that was read, before any name changes
  // and again after the move, which may be a long copy.
  RefuseChangedInput(input);
  MoveToInputDir(output, input);
  RefuseChangedInput(input);
  SwapFileNames(output, input);
  if (replace) {
    // The old file, now under the numbered name, goes only as it was read.
    RefuseChangedInput(input);
    Say("deleting original file");
    DeleteOldInput(input);
  }
}

}  // namespace

std::vector<MessageSpan>& MessageSpans() {
  static std::vector<MessageSpan> spans;
  return spans;
}

void CopyBufferOpen(CopyBuffer& b) {
  b.Bytes.assign(static_cast<size_t>(kCopyBufferSize) + 1, 0);
  b.Fill = 0;
}

void CopyBufferClear(CopyBuffer& b) {
  // Only the filled bytes are ever written, so the old bytes can stay:
  // clearing 64 KiB after every write would cost as much as a copy.
  b.Fill = 0;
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
  if (done < length) RuntimeError(100);
  b.Fill += static_cast<int32_t>(done);
  if (Options().Debug) Write("r");
}

void CopyBufferFlush(CopyBuffer& b, platform::File& file) {
  WriteBlock(file, b.Bytes.data(), b.Fill);
  CopyBufferClear(b);
}

void CopyBufferAppend(CopyBuffer& b, std::string_view text) {
  size_t room = static_cast<size_t>(kCopyBufferSize - b.Fill);
  size_t n = std::min(text.size(), room);
  std::memcpy(b.Bytes.data() + b.Fill, text.data(), n);
  b.Fill += static_cast<int32_t>(n);
}

void WriteOutput(MessageIndex& index, const HeaderRecord& rec,
                 FileSpec& input, FileSpec& output) {
  const RunOptions& options = Options();
  Write("sending output to ");
  FlushConsole();
  NumberExtension(output);
  const std::string out_name = FileSpecName(output);
  WriteLine(out_name);

  // Created exclusively: a file that appeared under the chosen name since
  // it was found free is never replaced.
  platform::File out;
  platform::CreateNew(out, out_name);
  if (CheckIO()) Fatal(";problem opening " + FatalName(out_name) + ";# $", 1);
  // The input as opened at the end-of-file repair, never reopened by name:
  // what is copied is what was parsed.
  platform::File& in = platform::PinnedInput();
  platform::TakeInputGroup(out);

  CopyBuffer b;
  CopyBufferOpen(b);
  WriteSignature(b, out);
  InputMap map;
  MapInput(map, in, input);
  if (map.Bytes) mapped_input = &map;
  CopyKeptMessages(index, rec, b, in, out);
  if (b.Fill > 0) CopyBufferFlush(b, out);
  mapped_input = nullptr;
  platform::Unmap(map.Bytes, map.Size);
  CopyBufferClose(b);
  MessageSpans().clear();
  MessageSpans().shrink_to_fit();
  if (options.Debug)
    WriteLine("");
  else
    ProgressDone();

  bool swap = options.Replace || options.Update;
  // The new file must be on stable storage before any name changes.
  if (swap) {
    platform::Sync(out);
    RuntimeCheckIO();
  }
  CloseOrFatal(out, out_name);
  FileSpecRefresh(output);
  if (swap) ReplaceInput(input, output, options.Replace);
}

}  // namespace neb
