// Lists mode: one pass over the index writes the subject listing and the
// summary side by side, a group per run of byte-equal subjects.
//
// The kept entries are formatted in ranges of the index. When the table
// holds every record in memory, the ranges are formatted on several threads
// and taken in key order into both files, each written behind the work by
// an ordered writer of its own. A file goes out in the pieces a text file
// written line by line would write: what it would still hold at its close
// is written at the close, so a failing write shows as the same stop, at
// the same file, as ever; every thread has ended before anything is
// reported.
#include "organize/lists.h"
#include "organize/lists_internal.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "report/console.h"
#include "report/fatal.h"
#include "platform/cores.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/ordered_writes.h"
#include "platform/pool.h"
#include "store/table.h"
#include "util/dates.h"

namespace neb {

namespace {

constexpr char kMark = '\xFB';
constexpr char kCutMarker = '\x10';
constexpr size_t kCountColumn = 26;  // 0-based start of the "Msgs" column
constexpr size_t kCountWidth = 4;
constexpr size_t kSubjectColumns = 25;
constexpr size_t kSuffixColumns = 6;
constexpr size_t kListingSenderColumns = 55;
constexpr size_t kSummarySenderColumns = 32;

constexpr size_t FieldMax(size_t field_bytes) { return field_bytes - 1; }
constexpr size_t kDateMax = FieldMax(sizeof(HeaderRecord::Date));
constexpr size_t kTimeMax = FieldMax(sizeof(HeaderRecord::Time));
constexpr size_t kSubjectMax = FieldMax(sizeof(HeaderRecord::Subject));

// The longest lines, CR LF included, so that a range's room is counted once.
constexpr size_t kListingLineMax =
    3 + kDateMax + 2 + kTimeMax + 1 + kSuffixColumns + 2 + 1 + 2 + kListingSenderColumns + 2;
constexpr size_t kSummaryLineMax = kSubjectColumns + 1 + kCountWidth + 1 + kDateMax + 1 +
                                   kTimeMax + 1 + kSuffixColumns + 1 + kSummarySenderColumns + 2;
// Per kept record: the empty line closing a group, the subject, its line.
constexpr size_t kListingBytesPerRecord = 2 + kSubjectMax + 2 + kListingLineMax;
constexpr size_t kListingLinesPerRecord = 3;

// Beyond two formatting threads beside the caller's, the phase takes no
// less time, as the files' writers set its pace, and more CPU time.
constexpr unsigned kMostHelpers = 2;
constexpr size_t kMostPerRange = size_t{1} << 16;  // entries: a range's room stays small
constexpr size_t kSlotsPerFormatter = 2;

// ---- the heads, written line by line on the caller's thread ------------

void CreateOrFatal(platform::TextFile& t, const std::string& name,
                   const platform::FileModes& modes) {
  platform::TextCreate(t, name, modes);
  CheckIOOrFatal(ProblemWith("opening", name));
}

void CloseOrFatal(platform::TextFile& t, const std::string& name) {
  platform::TextClose(t);
  CheckIOOrFatal(ProblemWith("closing", name));
}

void Line(platform::TextFile& t, std::string_view text) {
  platform::TextWriteLine(t, text);
  RuntimeCheckIO();
}

/// The head's first lines, the same in both files but for the word.
void WriteHeadStart(platform::TextFile& t, const std::string& word,
                    const FileSpec& input, int32_t kept) {
  Line(t, "");
  Line(t, word + " for " + FileSpecName(input) + " - " + TodayText() + " - " + NowText());
  Line(t, std::to_string(kept) + " records");
  Line(t, "");
}

void WriteListingHead(platform::TextFile& t, const FileSpec& input, int32_t kept) {
  WriteHeadStart(t, "Listing", input, kept);
  Line(t, "Subject");
  Line(t, "   Date       Time                From");
  Line(t, "   ---------  ---------------  -  ---------------------------------------------");
}

void WriteSummaryHead(platform::TextFile& t, const FileSpec& input, int32_t kept) {
  WriteHeadStart(t, "Summary", input, kept);
  Line(t, "Subject                   Msgs Date      Time            From");
  Line(t, "------------------------- ---- --------- --------------- --------------------------------");
}

// ---- lines, formatted straight into room counted beforehand -------------
//
// A field is copied whole, a fixed number of bytes that compile to a few
// moves, and the cursor then advances by the length of its text. What was
// copied past the cursor is overwritten by what follows, or lies past the
// end of the lines; every room holds kSlack bytes more for it. Columns of
// blanks are laid down first, a few wide stores, and the texts put in them.

constexpr size_t kSlack = 64;

template <size_t N>
char* PutLiteral(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

template <size_t N>
char* PutField(char* p, const uint8_t (&field)[N]) {
  static_assert(N - 1 <= kSlack);
  std::memcpy(p, field + 1, N - 1);
  return p + FieldView(field).size();
}

/// Of 8 bytes loaded as a word, the bits of the first n (n < 8).
uint64_t FirstBytes(size_t n) {
  if constexpr (std::endian::native == std::endian::big) return ~(~uint64_t{0} >> (8 * n));
  return (uint64_t{1} << (8 * n)) - 1;
}

/// 8 bytes of a record from byte `at` of it, as a word.
uint64_t WordAt(const HeaderRecord& rec, size_t at) {
  uint64_t word;
  std::memcpy(&word, RecordBytes(rec) + at, sizeof word);
  return word;
}

/// The time suffix filled with blanks to its 6 columns, and 2 blanks more:
/// 8 bytes stored at once, the text's bytes kept and the rest made blanks.
void PutSuffixAndTwoBlanks(char* p, const HeaderRecord& rec) {
  static_assert(sizeof(HeaderRecord::TimeSuffix) - 1 == kSuffixColumns && kSuffixColumns < 8);
  // One load: the suffix's 6 bytes and the 2 after it, which are dropped.
  static_assert(offsetof(HeaderRecord, TimeSuffix) + 1 + 8 <= sizeof(HeaderRecord));
  const uint64_t text = WordAt(rec, offsetof(HeaderRecord, TimeSuffix) + 1);
  const uint64_t keep = FirstBytes(FieldView(rec.TimeSuffix).size());
  const uint64_t word = (text & keep) | (0x2020202020202020u & ~keep);
  std::memcpy(p, &word, sizeof word);
}

/// FitText of name + " [" + ID + "]" to W columns. The text ends with "]",
/// so there are no trailing blanks to drop.
template <size_t W>
char* PutFittedSender(char* p, const HeaderRecord& rec) {
  static_assert(W <= kSlack);
  char* const start = p;
  p = PutField(p, rec.FromName);
  p = PutLiteral(p, " [");
  p = PutField(p, rec.FromId);
  *p++ = ']';
  if (static_cast<size_t>(p - start) <= W)
    std::memset(p, ' ', W);
  else
    start[W - 1] = kCutMarker;
  return start + W;
}

/// FitText of the subject to its summary column: trailing blanks dropped,
/// then filled with blanks, or cut and ended with the cut marker.
char* PutFittedSubject(char* p, const HeaderRecord& rec) {
  static_assert(kSubjectMax - kSubjectColumns <= kSlack);
  const std::string_view subject = FieldView(rec.Subject);
  size_t size = subject.size();
  while (size > 0 && subject[size - 1] == ' ') --size;
  std::memcpy(p, rec.Subject + 1, kSubjectMax);
  if (size <= kSubjectColumns)
    std::memset(p + size, ' ', kSubjectColumns);
  else
    p[kSubjectColumns - 1] = kCutMarker;
  return p + kSubjectColumns;
}

/// "   " date "  " time " " suffix "  " mark "  " sender.
char* PutListingLine(char* p, const HeaderRecord& rec) {
  std::memset(p, ' ', 4);  // the date's first byte covers the fourth
  p = PutField(p + 3, rec.Date);
  std::memset(p, ' ', 4);
  p = PutField(p + 2, rec.Time);
  // " " suffix "  " mark "  ": 12 columns, blanks but for the texts.
  std::memset(p, ' ', 16);
  PutSuffixAndTwoBlanks(p + 1, rec);
  if (rec.Marked) p[9] = kMark;
  return PutFittedSender<kListingSenderColumns>(p + 12, rec);
}

/// The summary line of a group's first message, with a count of 0:
/// subject " " count " " date " " time " " suffix " " sender.
char* PutSummaryLine(char* p, const HeaderRecord& rec) {
  p = PutFittedSubject(p, rec);
  p = PutLiteral(p, "    0 ");
  p = PutField(p, rec.Date);
  *p++ = ' ';
  p = PutField(p, rec.Time);
  *p = ' ';
  PutSuffixAndTwoBlanks(p + 1, rec);  // the second blank is the sender's
  return PutFittedSender<kSummarySenderColumns>(p + 1 + kSuffixColumns + 1, rec);
}

/// Puts count into the "Msgs" column of a summary line, right-aligned; of
/// a longer number its first digits.
void PlaceCount(char* line, int32_t count) {
  char* const at = line + kCountColumn;
  static_assert(kCountWidth == 4);
  if (count >= 0 && count <= 9) {  // most groups
    std::memcpy(at, "   ", 3);
    at[3] = static_cast<char>('0' + count);
    return;
  }
  if (count >= 0 && count <= 9999) {
    char digits[kCountWidth] = {' ', ' ', ' ', ' '};
    auto rest = static_cast<uint32_t>(count);
    size_t i = kCountWidth;
    do {
      digits[--i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    std::memcpy(at, digits, kCountWidth);
    return;
  }
  char digits[16];
  std::to_chars(digits, digits + sizeof digits, count);
  std::memcpy(at, digits, kCountWidth);  // a number of 5 characters or more
}

// ---- one range of index entries ------------------------------------------

/// Room for the lines of `entries` entries in each file.
size_t ListingRoom(size_t entries) { return entries * kListingBytesPerRecord + kSlack; }
size_t SummaryRoom(size_t entries) { return entries * kSummaryLineMax + kSlack; }

/// Whole lines of one file, with where each line ends.
struct Lines {
  std::unique_ptr<char[]> text;
  std::unique_ptr<uint32_t[]> ends;
  size_t size = 0;
  size_t count = 0;

  void Reserve(size_t bytes, size_t lines) {
    text.reset(new char[bytes]);
    ends.reset(new uint32_t[lines]);
  }
};

/// What a range of entries gives both files. Its summary text ends with
/// the line of the group still open at the range's end, count not placed.
struct RangeText {
  Lines listing;
  Lines summary;
  std::unique_ptr<const HeaderRecord*[]> kept;  // the range's kept records, in key order
  bool any_kept = false;
  int32_t lead = 0;         // records continuing the group open before the range
  bool starts_group = false;
  size_t open_at = 0;       // where the open group's line starts, when starts_group
  int32_t open_count = 0;   // that group's records within the range

  void Reserve(size_t entries) {
    listing.Reserve(ListingRoom(entries), entries * kListingLinesPerRecord);
    summary.Reserve(SummaryRoom(entries), entries);
    kept.reset(new const HeaderRecord*[entries]);
  }
  void Clear() {
    listing.size = listing.count = 0;
    summary.size = summary.count = 0;
    any_kept = starts_group = false;
    lead = open_count = 0;
    open_at = 0;
  }
};

/// Whether each entry is kept and its record number, through the index:
/// once its keys are let go, two plain arrays.
struct Entries {
  const MessageIndex* index = nullptr;
  size_t count = 0;

  explicit Entries(const MessageIndex& x) : index(&x), count(IndexCount(x)) {}
  bool Blank(size_t k) const { return IndexIsBlankAt(*index, k); }
  int32_t RecNo(size_t k) const { return IndexRecNoAt(*index, k); }
};

/// Reaches records straight in the table's memory: any thread may use it
/// while no table operation runs. A range's kept records are located
/// first, then formatted, each located once.
struct RecordsInMemory {
  Entries entries;
  const HeaderTable* table;

  const HeaderRecord* At(size_t k) const {
    // The bytes of a stored record are a HeaderRecord: every field is bytes.
    return reinterpret_cast<const HeaderRecord*>(TableRecordInMemory(*table, entries.RecNo(k)));
  }
  /// Puts the kept records of entries begin..end into `kept`; their count.
  size_t Gather(size_t begin, size_t end, const HeaderRecord** kept) const {
    size_t n = 0;
    for (size_t k = begin; k < end; ++k)
      if (!entries.Blank(k)) kept[n++] = At(k);
    return n;
  }
  /// The record of the last kept entry before `begin`, or null.
  const HeaderRecord* LastKeptBefore(size_t begin, HeaderRecord&) const {
    for (size_t j = begin; j-- > 0;)
      if (!entries.Blank(j)) return At(j);
    return nullptr;
  }
};

/// Reaches records by fetching each from the table, loading their pages
/// as needed, a range's kept records into `fetched`: the caller's thread
/// alone.
struct RecordsThroughTable {
  Entries entries;
  HeaderTable* table;
  std::vector<HeaderRecord>* fetched;  // a range's kept records

  static constexpr size_t kFetchAhead = 32;  // entries

  void Prefetch(size_t k) const {
    if (k < entries.count) TablePrefetch(*table, entries.RecNo(k));
  }
  size_t Gather(size_t begin, size_t end, const HeaderRecord** kept) const {
    if (fetched->size() < end - begin) fetched->resize(end - begin);
    for (size_t k = begin; k < std::min(begin + kFetchAhead, end); ++k) Prefetch(k);
    size_t n = 0;
    for (size_t k = begin; k < end; ++k) {
      Prefetch(k + kFetchAhead);
      if (entries.Blank(k)) continue;
      HeaderRecord& rec = (*fetched)[n];
      TableGoTo(*table, entries.RecNo(k), RecordBytes(rec));
      kept[n++] = &rec;
    }
    return n;
  }
  const HeaderRecord* LastKeptBefore(size_t begin, HeaderRecord& before) const {
    for (size_t j = begin; j-- > 0;) {
      if (entries.Blank(j)) continue;
      TableGoTo(*table, entries.RecNo(j), RecordBytes(before));
      return &before;
    }
    return nullptr;
  }
};

constexpr size_t kPrefetchAhead = 32;  // kept records

/// Asks for every cache line of the record, to be read a little later.
void PrefetchRecord(const HeaderRecord* rec) {
  const char* bytes = reinterpret_cast<const char*>(rec);
  for (size_t at = 0; at < sizeof(HeaderRecord); at += 64) __builtin_prefetch(bytes + at);
  __builtin_prefetch(bytes + sizeof(HeaderRecord) - 1);
}

/// Byte-equal subjects only: the index ignores letter case, the groups not.
bool SameSubject(const HeaderRecord& a, const HeaderRecord& b) {
  return FieldView(a.Subject) == FieldView(b.Subject);
}

/// A file's lines as FormatRange writes them: the cursors kept apart from
/// the Lines, where no byte written through a char pointer can change them.
struct LineCursor {
  char* const base;
  char* at;
  uint32_t* const ends_base;
  uint32_t* ends;

  explicit LineCursor(Lines& lines)
      : base(lines.text.get()), at(base), ends_base(lines.ends.get()), ends(ends_base) {}
  /// Ends the line written from the cursor up to p.
  void EndLine(char* p) {
    p = PutLiteral(p, "\r\n");
    at = p;
    *ends++ = static_cast<uint32_t>(p - base);
  }
  size_t Size() const { return static_cast<size_t>(at - base); }
  void Into(Lines& lines) const {
    lines.size = Size();
    lines.count = static_cast<size_t>(ends - ends_base);
  }
};

/// Formats entries begin..end. Blanked entries are passed over wherever
/// they stand: a subject beginning with a byte below a blank sorts before
/// them. What a line shows of earlier entries (a new group or not, the
/// empty line closing the last) comes from the last kept entry before.
template <typename Records>
void FormatRange(const Records& records, size_t begin, size_t end, RangeText& out) {
  out.Clear();
  size_t first = begin;
  while (first < end && records.entries.Blank(first)) ++first;
  if (first == end) return;
  out.any_kept = true;

  HeaderRecord before;
  const HeaderRecord* group = records.LastKeptBefore(begin, before);  // the open group's
  const HeaderRecord* const* kept = out.kept.get();
  const size_t count = records.Gather(first, end, out.kept.get());

  LineCursor listing(out.listing), summary(out.summary);
  bool starts_group = false;
  char* open_line = nullptr;  // the summary line of the group opened last
  int32_t open_count = 0, lead = 0;
  for (size_t i = 0; i < std::min(kPrefetchAhead, count); ++i) PrefetchRecord(kept[i]);
  for (size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) PrefetchRecord(kept[i + kPrefetchAhead]);
    const HeaderRecord& rec = *kept[i];
    if (!group || !SameSubject(*group, rec)) {
      if (group) listing.EndLine(listing.at);
      listing.EndLine(PutField(listing.at, rec.Subject));
      if (starts_group) PlaceCount(open_line, open_count);
      starts_group = true;
      open_line = summary.at;
      open_count = 0;
      summary.EndLine(PutSummaryLine(summary.at, rec));
      group = &rec;
    }
    listing.EndLine(PutListingLine(listing.at, rec));
    if (starts_group)
      ++open_count;
    else
      ++lead;
  }
  listing.Into(out.listing);
  summary.Into(out.summary);
  out.starts_group = starts_group;
  out.open_at = starts_group ? static_cast<size_t>(open_line - summary.base) : 0;
  out.open_count = open_count;
  out.lead = lead;
}

// ---- the files, written in the pieces of a line-by-line text file ----------

/// One file's writing: what a text file written line by line would hold in
/// its buffer, written out where that file would write it. Used by one
/// thread at a time; a failure is kept, not reported, and ends the writing.
///
/// What it holds is not copied where it can be helped: a range's lines are
/// kept where they were formatted, the range's buffer taken out of its slot
/// in exchange for a spare one. Spares are made as they are first needed and
/// used again most recent first, so that only as many are ever touched as
/// are held at once.
///
/// With a writer behind it, a flush hands the pieces in and the next one is
/// gathered meanwhile: what a flush's pieces lie in (its copies, the
/// buffers taken) is used again only once that flush is in the file.
/// Without one, a flush writes on the caller's thread.
struct Stream {
  static constexpr size_t kMostSpares = 64;
  static constexpr size_t kTakeAtLeast = 16 * 1024;  // bytes; a range's fewer are copied
  // A flush holds at most limit / kTakeAtLeast + 2 buffers taken, and two
  // flushes are held at once.
  static constexpr size_t kMostBuffers = 2 * kMostSpares + 4;

  struct Held {
    const char* data;  // where it lies in place, or null when copied
    size_t at;         // where it lies in the set's copies, when copied
    size_t size;
  };
  /// What one flush's pieces lie in.
  struct Set {
    std::string copies;  // reserved once, so that it never grows
    std::vector<std::unique_ptr<char[]>> taken;  // back to spares once written
    int64_t end = 0;  // bytes handed in up to the end of its flush
  };

  const platform::File* file = nullptr;
  platform::OrderedWriter* behind = nullptr;
  int64_t handed_in = 0;  // bytes handed to the writer behind
  size_t limit = 0;
  bool failed = false;
  std::vector<Held> held;  // in file order
  std::vector<iovec> pieces;  // what a flush writes, reserved with `held`
  size_t held_bytes = 0;
  Set sets[2];
  int filling = 0;  // the set the held pieces lie in
  std::vector<std::unique_ptr<char[]>> spares;
  size_t spare_bytes = 0;
  size_t buffers_made = 0;
  size_t copies_room = 0;

  /// Takes over the text file's buffered lines; `buffer_bytes` is the room
  /// of a range's buffer, which a spare must match.
  void Start(platform::TextFile& t, size_t buffer_bytes) {
    file = &t.file;
    limit = platform::TextBufferLimit();
    // Room for what two flushes hold, one written while the other is
    // gathered: beyond the spares, no allocation from here on.
    held.reserve(kMostBuffers + 8);
    pieces.reserve(kMostBuffers + 8);
    spares.reserve(kMostBuffers);
    for (Set& set : sets) set.taken.reserve(kMostBuffers);
    spare_bytes = buffer_bytes;
    // At most the limit and one line is held.
    copies_room = std::max(limit, t.buffer.size()) + kListingBytesPerRecord + kSummaryLineMax;
    sets[0].copies.reserve(copies_room);
    Hold(t.buffer.data(), t.buffer.size(), true);
    t.buffer.clear();
  }
  void Hold(const char* data, size_t size, bool copy) {
    if (size == 0) return;
    held_bytes += size;
    if (!copy) {
      held.push_back({data, 0, size});
      return;
    }
    std::string& copies = sets[filling].copies;
    const size_t at = copies.size();
    copies.append(data, size);
    if (!held.empty() && !held.back().data)
      held.back().size += size;
    else
      held.push_back({nullptr, at, size});
  }
  const char* Bytes(const Held& h) const {
    return h.data ? h.data : sets[filling].copies.data() + h.at;
  }
  void Recycle(Set& set) {
    set.copies.clear();
    for (auto& buffer : set.taken) spares.push_back(std::move(buffer));
    set.taken.clear();
  }
  // What is held goes out in one gathered write: a write a piece cost
  // almost twice as much.
  void Flush() {
    pieces.clear();
    for (const Held& h : held) pieces.push_back({const_cast<char*>(Bytes(h)), h.size});
    const auto size = static_cast<int64_t>(held_bytes);
    held.clear();
    held_bytes = 0;
    if (!behind) {
      if (!failed && !pieces.empty()) {
        int code = 0;
        failed = platform::BlockWriteGatherOnThread(*file, pieces.data(),
                                                    static_cast<int>(pieces.size()), &code) != size;
      }
      Recycle(sets[filling]);
      return;
    }
    for (const iovec& piece : pieces) {
      platform::OrderedWriterHandIn(*behind, handed_in, static_cast<const uint8_t*>(piece.iov_base),
                                    static_cast<int64_t>(piece.iov_len));
      handed_in += static_cast<int64_t>(piece.iov_len);
    }
    sets[filling].end = handed_in;
    // The other set went out with the flush before: it is in the file once
    // no more than this flush's pieces wait.
    filling ^= 1;
    platform::OrderedWriterWait(*behind, pieces.size());
    Recycle(sets[filling]);
    failed = platform::OrderedWriterFailed(*behind);
  }
  /// Adds the first `count` lines of text, copied or kept in place; true
  /// when some of it is held in place.
  bool Add(const char* text, const uint32_t* ends, size_t count, bool copy) {
    if (failed || count == 0) return false;
    size_t from = 0;
    const uint32_t* line = ends;
    const uint32_t* const last = ends + count;
    for (;;) {
      // The first line that takes the buffer past the limit: the buffer is
      // written out right after it.
      const size_t room = limit - std::min(limit, held_bytes);
      line = std::upper_bound(line, last, from + room);
      if (line == last) break;
      Hold(text + from, *line - from, copy);
      from = *line++;
      Flush();
    }
    Hold(text + from, ends[count - 1] - from, copy);
    return !copy && ends[count - 1] > from;
  }
  /// Gives back the buffers of the flush being written once the writer
  /// is through with it, before the next flush would: fewer spares made.
  void RecycleWritten() {
    Set& written = sets[filling ^ 1];
    if (behind && !written.taken.empty() &&
        platform::OrderedWriterResult(*behind).Written >= written.end)
      Recycle(written);
  }
  /// Adds the first `count` lines of a range's buffer; the buffer may be
  /// taken, and a spare left in its place.
  void Add(Lines& lines, size_t count) {
    if (failed || count == 0) return;
    const bool large = lines.ends[count - 1] >= kTakeAtLeast;
    if (large && spares.empty()) RecycleWritten();
    if (large && spares.empty() && buffers_made < kMostBuffers) {
      spares.emplace_back(new char[spare_bytes]);
      ++buffers_made;
    }
    const bool take = large && !spares.empty();
    if (!take) {
      Add(lines.text.get(), lines.ends.get(), count, true);
      return;
    }
    // Out of the slot now, and among the taken only once the flushes within
    // this call, which give the taken back, are over.
    std::unique_ptr<char[]> text = std::move(lines.text);
    lines.text = std::move(spares.back());
    spares.pop_back();
    if (Add(text.get(), lines.ends.get(), count, false))
      sets[filling].taken.push_back(std::move(text));
    else if (behind)
      sets[filling ^ 1].taken.push_back(std::move(text));  // its last piece is being written
    else
      spares.push_back(std::move(text));
  }
  void AddLine(const char* text, size_t size) {
    const uint32_t end = static_cast<uint32_t>(size);
    Add(text, &end, 1, true);
  }
  /// From here on the flushes are written behind the work, by a writer on
  /// a thread of `pool`; false when it has none to give.
  bool StartBehind(platform::Pool& pool) {
    sets[1].copies.reserve(copies_room);
    platform::OrderedWrites how;
    // The pieces come in file order: each write goes on where the last ended.
    how.Write = [](void* context, int64_t, const iovec* pieces, int count, int* code) {
      const auto& f = *static_cast<const platform::File*>(context);
      return platform::BlockWriteGatherOnThread(f, pieces, count, code);
    };
    how.Context = const_cast<platform::File*>(file);
    how.MostGathered = kMostSpares;
    behind = platform::OrderedWriterStart(pool, how);
    return behind != nullptr;
  }
  /// Waits until everything handed in is in the file, or the writing failed.
  void EndBehind() {
    if (!behind) return;
    failed = platform::OrderedWriterFinish(behind).Failed || failed;
  }
  /// Gives the bytes not written yet back to the text file, for its close.
  void Finish(platform::TextFile& t) {
    EndBehind();
    t.buffer.clear();
    for (const Held& h : held) t.buffer.append(Bytes(h), h.size);
  }
};

/// The listing side: every range's lines, then the empty line that closes
/// the last group.
struct ListingWriter {
  Stream stream;
  bool any_kept = false;

  void Take(RangeText& r) {
    if (!r.any_kept) return;
    any_kept = true;
    stream.Add(r.listing, r.listing.count);
  }
  void End() {
    if (any_kept) stream.AddLine("\r\n", 2);
  }
};

/// The summary side: a group's line goes out once the group has ended, with
/// its count gathered over the ranges it spans.
struct SummaryWriter {
  Stream stream;
  bool open = false;
  char line[kSummaryLineMax];
  size_t line_size = 0;
  int32_t count = 0;

  void CloseGroup() {
    if (!open) return;
    PlaceCount(line, count);
    stream.AddLine(line, line_size);
    open = false;
  }
  void Take(RangeText& r) {
    if (!r.any_kept) return;
    count += r.lead;
    if (!r.starts_group) return;
    CloseGroup();
    const size_t open_size = r.summary.size - r.open_at;
    std::memcpy(line, r.summary.text.get() + r.open_at, open_size);
    stream.Add(r.summary, r.summary.count - 1);
    line_size = open_size;
    count = r.open_count;
    open = true;
  }
  void End() { CloseGroup(); }
};

// ---- the ranges, shared out ----------------------------------------------

/// Ranges move through a ring of slots in key order: formatters claim the
/// next range once its slot is free, and the caller's thread takes the
/// ranges in order into both files once they are formatted, which frees
/// their slots.
struct Ranges {
  size_t entries = 0;
  size_t per_range = 0;
  size_t count = 0;
  std::vector<RangeText> slots;

  std::mutex lock;
  std::condition_variable formatted_one;  // the taker waits on it
  std::condition_variable freed_one;      // the formatters wait on it
  size_t next = 0;                        // next range to claim
  std::vector<size_t> formatted;          // per slot: 1 + the range formatted there
  size_t taken = 0;                       // ranges both files are done with
  bool halted = false;                    // a write failed: stop at the next step

  size_t Begin(size_t r) const { return r * per_range; }
  size_t End(size_t r) const { return std::min(entries, (r + 1) * per_range); }
  RangeText& Slot(size_t r) { return slots[r % slots.size()]; }
  bool CanClaim() const { return next < count && next < taken + slots.size(); }
};

void SetUpRanges(Ranges& rs, const MessageIndex& index, size_t per_range, size_t slots) {
  rs.entries = IndexCount(index);
  rs.per_range = std::clamp<size_t>(per_range, 1, kMostPerRange);
  rs.count = (rs.entries + rs.per_range - 1) / rs.per_range;
  rs.slots.resize(std::max<size_t>(1, std::min(slots, rs.count)));
  for (RangeText& slot : rs.slots) slot.Reserve(rs.per_range);
  rs.formatted.assign(rs.slots.size(), 0);
}

/// Formats range r, claimed under the lock, and tells the taker.
template <typename Records>
void FormatClaimed(Ranges& rs, const Records& records, size_t r) {
  FormatRange(records, rs.Begin(r), rs.End(r), rs.Slot(r));
  {
    std::lock_guard<std::mutex> guard(rs.lock);
    rs.formatted[r % rs.slots.size()] = r + 1;
  }
  rs.formatted_one.notify_all();
}

template <typename Records>
void FormatLoop(Ranges& rs, const Records& records) {
  for (;;) {
    size_t r;
    {
      std::unique_lock<std::mutex> guard(rs.lock);
      rs.freed_one.wait(guard, [&] { return rs.halted || rs.next >= rs.count || rs.CanClaim(); });
      if (rs.halted || rs.next >= rs.count) break;
      r = rs.next++;
    }
    FormatClaimed(rs, records, r);
  }
  // Each freed slot wakes one formatter; one that leaves passes it on.
  rs.freed_one.notify_all();
}

/// Waits for range r to be formatted, formatting ranges meanwhile while
/// there are any to claim.
template <typename Records>
void AwaitFormatted(Ranges& rs, const Records& records, size_t r) {
  std::unique_lock<std::mutex> guard(rs.lock);
  for (;;) {
    if (rs.formatted[r % rs.slots.size()] == r + 1) return;
    if (rs.CanClaim()) {
      const size_t mine = rs.next++;
      guard.unlock();
      FormatClaimed(rs, records, mine);
      guard.lock();
      continue;
    }
    rs.formatted_one.wait(guard);
  }
}

void Halt(Ranges& rs) {
  {
    std::lock_guard<std::mutex> guard(rs.lock);
    rs.halted = true;
  }
  rs.formatted_one.notify_all();
  rs.freed_one.notify_all();
}

/// Takes every range into both files in order, on the caller's thread.
template <typename Records>
void TakeLoop(Ranges& rs, const Records& records, ListingWriter& listing, SummaryWriter& summary) {
  for (size_t r = 0; r < rs.count; ++r) {
    AwaitFormatted(rs, records, r);
    listing.Take(rs.Slot(r));
    summary.Take(rs.Slot(r));
    if (listing.stream.failed || summary.stream.failed) return Halt(rs);
    {
      std::lock_guard<std::mutex> guard(rs.lock);
      rs.taken = r + 1;
    }
    rs.freed_one.notify_one();
  }
  listing.End();
  summary.End();
}

/// Everything on the caller's thread, range after range.
template <typename Records>
void RunInLine(Ranges& rs, const Records& records, ListingWriter& listing, SummaryWriter& summary) {
  for (size_t r = 0; r < rs.count; ++r) {
    FormatRange(records, rs.Begin(r), rs.End(r), rs.Slot(r));
    listing.Take(rs.Slot(r));
    summary.Take(rs.Slot(r));
    if (listing.stream.failed || summary.stream.failed) return;
  }
  listing.End();
  summary.End();
}

/// Each file written behind the work by a writer of its own, the
/// formatting on the caller's thread and on `helpers` more. False when no
/// writer could be started; nothing is written then.
template <typename Records>
bool RunOnThreads(platform::Pool& pool, Ranges& rs, const Records& records, unsigned helpers,
                  ListingWriter& listing, SummaryWriter& summary) {
  if (!listing.stream.StartBehind(pool) || !summary.stream.StartBehind(pool)) {
    listing.stream.EndBehind();  // nothing was handed in
    return false;
  }
  std::vector<platform::Pool::Job*> threads;
  for (unsigned i = 0; i < helpers; ++i) {
    platform::Pool::Job* helper = pool.Start([&] { FormatLoop(rs, records); });
    if (!helper) break;  // fewer helpers: the caller formats the rest
    threads.push_back(helper);
  }
  TakeLoop(rs, records, listing, summary);
  for (platform::Pool::Job*& job : threads) pool.Join(job);
  return true;
}

/// Formats and writes every range; false when a write failed.
bool WriteRanges(MessageIndex& index, const ListsWork& work, platform::TextFile& list,
                 platform::TextFile& summary_file) {
  HeaderTable& table = IndexTable(index);
  // Threads only where every record lies in memory: no table operation then
  // moves them, and none can stop the run while a thread writes.
  const bool in_memory = TableAllInMemory(table);
  const bool threads = in_memory && work.writer_threads;
  const unsigned helpers = work.helpers;

  Ranges rs;
  // Without helpers the caller formats each range and takes it at once: one
  // slot, and no more buffers in use than that.
  const size_t slots = threads && helpers > 0 ? (helpers + 1) * kSlotsPerFormatter + 2 : 1;
  SetUpRanges(rs, index, work.range_entries, slots);
  ListingWriter listing;
  SummaryWriter summary;
  listing.stream.Start(list, ListingRoom(rs.per_range));
  summary.stream.Start(summary_file, SummaryRoom(rs.per_range));

  const Entries entries(index);
  const RecordsInMemory direct{entries, &table};
  std::vector<HeaderRecord> fetched_records;  // only where the table is read
  const RecordsThroughTable loaded{entries, &table, &fetched_records};
  const bool ran =
      threads && RunOnThreads(IndexPool(index), rs, direct, helpers, listing, summary);
  // Without threads the ranges go through the slots one after another.
  if (!ran) in_memory ? RunInLine(rs, direct, listing, summary) : RunInLine(rs, loaded, listing, summary);
  listing.stream.Finish(list);
  summary.stream.Finish(summary_file);
  return !listing.stream.failed && !summary.stream.failed;
}

}  // namespace

std::string ListingLine(const HeaderRecord& rec) {
  char room[kListingLineMax + kSlack];
  return std::string(room, static_cast<size_t>(PutListingLine(room, rec) - room));
}

std::string SummaryLine(const HeaderRecord& rec, int32_t count) {
  char room[kSummaryLineMax + kSlack];
  const char* end = PutSummaryLine(room, rec);
  PlaceCount(room, count);
  return std::string(room, static_cast<size_t>(end - room));
}

ListsWork DefaultListsWork(const platform::Pool& pool) {
  ListsWork work;
  const unsigned cores = pool.Cores();
  work.helpers = cores > 3 ? std::min(cores - 3, kMostHelpers) : 0;
  work.writer_threads = cores > 1;
  return work;
}

void WriteLists(Console& console, MessageIndex& index, int32_t duplicates, const FileSpec& input,
                const FileSpec& output) {
  WriteListsWith(console, index, duplicates, input, output, DefaultListsWork(IndexPool(index)));
}

void WriteListsWith(Console& console, MessageIndex& index, int32_t duplicates,
                    const FileSpec& input, const FileSpec& output, const ListsWork& work) {
  FileSpec list_spec = output;
  list_spec.Ext = ".txt";
  FileSpec summary_spec = output;
  summary_spec.Ext = ".sub";
  const std::string list_name = FileSpecName(list_spec);
  const std::string summary_name = FileSpecName(summary_spec);

  Say(console, "");
  WriteLine(console,
            "writing list to " + HostName(list_name) + ", summary to " + HostName(summary_name));
  const platform::FileModes& modes = TableFiles(IndexTable(index)).modes;
  platform::TextFile list;
  CreateOrFatal(list, list_name, modes);
  platform::TextFile summary;
  CreateOrFatal(summary, summary_name, modes);

  const int32_t kept = static_cast<int32_t>(IndexCount(index)) - duplicates;
  WriteListingHead(list, input, kept);
  WriteSummaryHead(summary, input, kept);

  // A failed write of a line stops the run where the line was written;
  // every write of both files has ended by then.
  if (!WriteRanges(index, work, list, summary)) RuntimeError(kWriteFault);
  HeaderRecord past_end{};
  IndexGoPastEnd(index, RecordBytes(past_end));

  CloseOrFatal(summary, summary_name);
  CloseOrFatal(list, list_name);
}

}  // namespace neb
