// The message source of the output writer.
//
// Where the input can be mapped, kept messages are copied straight out of
// the mapping: the input is not read again. A file that shrank since the
// run began must still stop the run at the first cut-off message, as a
// short read would, before anything more is shown or written. A copy that
// reaches a page wholly past the new end fails at once; bytes of the last
// page past the end read as zeros, so before every write, meter dot, debug
// letter and key the file's size is checked against the furthest byte
// copied since the last check (SourceCheck). Between a cut-off message and
// that check nothing can be seen, so the run ends as the read would have.
//
// Otherwise the kept messages, copied in index order, would jump all over
// the input, each costing a seek and a read. Instead the messages of the
// next stretch of the index are gathered at once, reading the input in file
// order in large pieces, and the copy takes them from memory. What a read of
// its own would have met (an I/O error, or a file that ends before the
// message does) stays with the message and is raised when the copy reaches
// it, so the output file and the run end the same.
#include "organize/message_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "report/console.h"
#include "report/fatal.h"
#include "platform/error_codes.h"
#include "platform/pinned.h"

namespace neb {

// Gaps between wanted messages up to this size are read through: cheaper
// than another seek and read.
constexpr int64_t kReadThroughGap = 16384;
constexpr int64_t kRunBytes = 256 * 1024;  // one read of the input
constexpr int kMapFillers = 4;             // threads that map the input

struct AheadMessage {
  size_t Entry = 0;    // its index entry
  int32_t Start = 0;
  int32_t Length = 0;
  size_t At = 0;       // its first byte in ReadAhead::Bytes
  int64_t Got = 0;     // bytes the input delivered
  int Error = 0;       // I/O code its read left, 0 when none
};

namespace {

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

}  // namespace

struct MessageSource {
  platform::HeldFiles* Files = nullptr;
  platform::File* In = nullptr;  // Files->input
  const MessageSpans* Spans = nullptr;
  SourceTuning Tuning;
  Console* Debug = nullptr;  // shows "r" after every read, when debugging
  const uint8_t* Map = nullptr;  // the input mapped, or null
  int64_t MapSize = 0;           // the bytes of it used
  int64_t Reach = 0;  // end of the furthest byte copied and not yet checked
  // The last byte the latest copy out of the mapping took, read at its
  // source: the copy's own bytes cannot be read back until it is done.
  int Last = -1;
  ReadAhead Ahead;
};

namespace {

Block NewBlock(size_t bytes) { return Block(static_cast<uint8_t*>(std::malloc(bytes))); }

/// Gives the read-ahead room for `bytes`, without clearing it; false when
/// there is none. A stretch cut by the limit gets the whole limit at once,
/// so the next, a little longer one finds room without new memory to fault in.
bool ReserveAhead(ReadAhead& a, size_t bytes, size_t limit) {
  if (!a.Run) a.Run = NewBlock(kRunBytes);
  if (!a.Run) return false;
  if (bytes <= a.Room) return true;
  const size_t room = bytes < limit / 2 ? bytes : std::max(bytes, limit);
  a.Bytes.reset();
  a.Bytes = NewBlock(room);
  a.Room = a.Bytes ? room : 0;
  return a.Bytes != nullptr;
}

/// The entry's message range when it can be read ahead: known, and short
/// enough to go through the buffer in one piece.
bool AheadSpan(const MessageSource& s, const MessageIndex& index, size_t k, MessageSpan& span) {
  const auto recno = static_cast<uint32_t>(IndexRecNoAt(index, k));
  if (recno >= s.Spans->size()) return false;
  span = (*s.Spans)[recno];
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

/// The gathered messages' numbers in file order.
std::vector<size_t> FileOrder(const ReadAhead& a) {
  // Sorted as start (never negative) above message number: plain numbers
  // sort faster than through the messages.
  std::vector<uint64_t> keys(a.Messages.size());
  for (size_t i = 0; i < keys.size(); ++i)
    keys[i] = static_cast<uint64_t>(a.Messages[i].Start) << 32 | i;
  std::sort(keys.begin(), keys.end());
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<size_t>(keys[i] & 0xFFFFFFFFu);
  return order;
}

/// Reads the gathered messages in file order, in runs of nearby ones.
void ReadInFileOrder(ReadAhead& a, platform::File& in) {
  const std::vector<size_t> order = FileOrder(a);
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
void Gather(MessageSource& s, const MessageIndex& index, size_t from) {
  ReadAhead& a = s.Ahead;
  const size_t limit = s.Tuning.ReadAheadBytes;
  a.Messages.clear();
  a.Next = 0;
  size_t total = 0;
  size_t k = from;
  for (; k < IndexCount(index); ++k) {
    MessageSpan span;
    if (IndexIsBlankAt(index, k) || !AheadSpan(s, index, k, span)) continue;
    const auto length = static_cast<size_t>(span.Length);
    if (total + length > limit && !a.Messages.empty()) break;
    a.Messages.push_back({k, span.Start, span.Length, total, 0, 0});
    total += length;
  }
  a.EndEntry = k;
  if (ReserveAhead(a, total, limit)) {
    ReadInFileOrder(a, *s.In);
  } else {
    a.Messages.clear();
    a.EndEntry = IndexCount(index);  // no room: read every message by itself
  }
}

/// As CopyBufferRead, from the mapping.
void CopyFromMap(MessageSource& s, CopyBuffer& b, int32_t start, int32_t length) {
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  if (start < 0) RuntimeError(kReadFault);
  const int64_t end = int64_t{start} + length;
  if (length > 0) {
    if (end > s.MapSize) RuntimeError(kReadFault);
    uint8_t last = 0;
    if (!platform::CopyFromMapping(b.Bytes + b.Fill, s.Map + start, static_cast<size_t>(length),
                                   &last))
      RuntimeError(kReadFault);
    s.Last = last;
    s.Reach = std::max(s.Reach, end);
  }
  b.Fill += length;
  if (s.Debug) {
    SourceCheck(s);
    Write(*s.Debug, "r");
  }
}

/// Maps the input up to its size when the run began (a file that grew is
/// read no further); leaves the map empty when that cannot be done.
void MapInput(MessageSource& s, platform::Pool& pool, const FileSpec& input) {
  if (!s.Tuning.MapInput) return;
  int64_t size = platform::FileSizeOf(*s.In);
  if (platform::IOResult() != 0) return;
  if (input.Size > 0) size = std::min<int64_t>(size, input.Size);
  // The held input's mapping is the one the parse read, kept for this.
  s.Map = platform::MapPinnedInput(*s.Files, size, &pool, kMapFillers);
  if (s.Map) s.MapSize = size;
}

}  // namespace

MessageSource* SourceOpen(platform::Pool& pool, platform::HeldFiles& files, const FileSpec& input,
                          const MessageSpans& spans, const SourceTuning& tuning, Console* debug) {
  auto* s = new MessageSource;
  s->Files = &files;
  s->In = &files.input;
  s->Spans = &spans;
  s->Tuning = tuning;
  s->Debug = debug;
  MapInput(*s, pool, input);
  return s;
}

void SourceFree(MessageSource*& source) {
  if (!source) return;
  delete source;
  source = nullptr;
}

bool SourceMapped(const MessageSource& s) { return s.Map != nullptr; }

bool SourceSpansCover(const MessageSource& s, const MessageIndex& index) {
  const auto records = static_cast<size_t>(std::max(TableCount(IndexTable(index)), 0));
  return s.Spans->size() == records && IndexCount(index) <= records;
}

const MessageSpan& SourceSpanOf(const MessageSource& s, int32_t recno) {
  return (*s.Spans)[static_cast<size_t>(recno)];
}

void SourceCheck(MessageSource& s) {
  if (s.Reach == 0) return;
  const int64_t size = platform::FileSizeOf(*s.In);
  RuntimeCheckIO();
  if (size < s.Reach) RuntimeError(kReadFault);
  s.Reach = 0;
}

void SourcePrefetch(const MessageSource& s, const MessageIndex& index, size_t k) {
  const auto recno = static_cast<uint32_t>(IndexRecNoAt(index, k));
  if (recno >= s.Spans->size()) return;
  const MessageSpan& span = (*s.Spans)[recno];
  if (span.Start < 0 || span.Length <= 0 || int64_t{span.Start} + span.Length > s.MapSize) return;
  const uint8_t* at = s.Map + span.Start;
  const int32_t lines = std::min<int32_t>(span.Length, 512);
  for (int32_t b = 0; b < lines; b += 64) __builtin_prefetch(at + b);
}

void SourcePrefetchSpan(const MessageSource& s, const MessageIndex& index, size_t k) {
  const auto recno = static_cast<uint32_t>(IndexRecNoAt(index, k));
  if (recno < s.Spans->size()) __builtin_prefetch(s.Spans->data() + recno);
}

void SourceRead(MessageSource& s, CopyBuffer& b, int32_t start, int32_t length) {
  s.Last = -1;
  if (s.Map)
    CopyFromMap(s, b, start, length);
  else
    CopyBufferRead(b, *s.In, start, length);
}

uint8_t SourceLastByte(const MessageSource& s, const CopyBuffer& b) {
  return s.Last >= 0 ? static_cast<uint8_t>(s.Last) : b.Bytes[b.Fill - 1];
}

const AheadMessage* SourceAheadFor(MessageSource& s, const MessageIndex& index,
                                   const HeaderRecord& rec) {
  ReadAhead& a = s.Ahead;
  const size_t entry = IndexPosition(index);
  // A code still pending would be taken for a read's own.
  if (entry >= a.EndEntry && platform::PendingIOResult() == 0) Gather(s, index, entry);
  while (a.Next < a.Messages.size() && a.Messages[a.Next].Entry < entry) ++a.Next;
  if (a.Next == a.Messages.size()) return nullptr;
  const AheadMessage& m = a.Messages[a.Next];
  if (m.Entry != entry || m.Start != GetStart(rec) || m.Length != GetLength(rec)) return nullptr;
  ++a.Next;
  return &m;
}

void SourceTake(const MessageSource& s, CopyBuffer& b, const AheadMessage& m, int32_t length) {
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  if (m.Error != 0) RuntimeError(m.Error);
  if (m.Got < length) RuntimeError(kReadFault);
  std::memcpy(b.Bytes + b.Fill, s.Ahead.Bytes.get() + m.At, static_cast<size_t>(length));
  b.Fill += length;
  if (s.Debug) Write(*s.Debug, "r");
}

}  // namespace neb
