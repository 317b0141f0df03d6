// Duplicate removal: sort by the message key, then blank every entry whose
// key equals the next one's, so only the last copy of each run survives.
#include "organize/duplicates.h"
#include "organize/duplicates_internal.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "report/console.h"
#include "store/dumps.h"
#include "util/text.h"

namespace neb {

namespace {

/// Writes MessageKey(rec) at out, which has room for kRecordKeyRoom bytes
/// (the key has at most kLongestMessageKey), and returns its length.
size_t PutMessageKey(const HeaderRecord& rec, char* out) {
  char* p = out;
  const std::string_view subject = FieldView(rec.Subject);
  const size_t cut = std::min<size_t>(subject.size(), 30);
  for (size_t k = 0; k < cut; ++k) {
    const char c = subject[k];
    p[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::memset(p + cut, ' ', 30 - cut);
  p += 30;
  p += PutSortableDate(FieldView(rec.Date), p);
  const std::string_view time = FieldView(rec.Time);
  std::memcpy(p, time.data(), time.size());
  p += time.size();
  char digits[8];
  const char* end = std::to_chars(digits, digits + sizeof digits, GetTextSize(rec)).ptr;
  const auto count = static_cast<size_t>(end - digits);
  if (count < 4) {
    std::memset(p, ' ', 4 - count);
    p += 4 - count;
  }
  std::memcpy(p, digits, count);
  p += count;
  assert(static_cast<size_t>(p - out) <= kLongestMessageKey);
  return static_cast<size_t>(p - out);
}

/// The index's key writer: MessageKey of the record, and where its message
/// lies noted in the spans (the context) for the output writer.
size_t WriteMessageKey(const uint8_t* record, int32_t recno, uint8_t* out, void* context) {
  HeaderRecord rec;
  std::memcpy(&rec, record, sizeof rec);
  auto& spans = *static_cast<MessageSpans*>(context);
  const auto at = static_cast<size_t>(recno);
  if (at < spans.size()) spans[at] = {GetStart(rec), GetLength(rec)};
  return PutMessageKey(rec, reinterpret_cast<char*>(out));
}

/// Blanks every entry whose key equals the next one's, under the meter;
/// returns how many.
int32_t BlankDuplicates(Console& console, MessageIndex& index) {
  ProgressStart(console, static_cast<int32_t>(IndexCount(index)));
  int32_t duplicates = 0;
  // Equal keys are equal entries: every key ends in the size's digits, so
  // zero-filling a shorter key never makes it match a longer one. The walk
  // compares entries and loads no record.
  for (size_t k = 1; k < IndexCount(index); ++k) {
    if (IndexKeysEqual(index, k - 1, k)) {
      IndexBlankAt(index, k - 1);
      ++duplicates;
    }
    ProgressStep(console, 1);
  }
  HeaderRecord past_end{};
  IndexGoPastEnd(index, RecordBytes(past_end));
  ProgressDone(console);
  return duplicates;
}

}  // namespace

std::string MessageKey(const HeaderRecord& rec) {
  std::string key(kRecordKeyRoom, '\0');
  key.resize(PutMessageKey(rec, key.data()));
  return key;
}

MessageSpans BuildMessageIndex(Console& console, MessageIndex*& index, HeaderTable& table,
                               bool debug) {
  Say(console, "");
  WriteLine(console, "creating index");
  // The key writer sees every record, so it notes where each message lies
  // for the output writer as well.
  MessageSpans spans(static_cast<size_t>(std::max(TableCount(table), 0)));
  // The writer reads each record itself; the walks fetch into this one.
  HeaderRecord walked{};
  IndexCreate(index, table, RecordBytes(walked), WriteMessageKey, &spans);
  IndexBuild(*index, RecordBytes(walked));
  IndexSort(*index);
  if (debug) {
    WriteLine(console, "writing index file");
    IndexWriteFile(*index, ".ind");
  }
  return spans;
}

int32_t DeleteDuplicates(Console& console, MessageIndex& index, const FileSpec& input,
                         const FileSpec& work, bool debug) {
  WriteLine(console, "deleting duplicates");
  const int32_t duplicates = BlankDuplicates(console, index);
  if (duplicates == 0) return 0;
  WriteLine(console, "found " + std::to_string(duplicates) + " duplicates");
  if (debug) WriteDuplicateList(console, index, input, work);
  Say(console, "resorting index");
  // Blank keys sort to the front, the kept keys keep their order. Only the
  // index file shows the order among the blanked entries, so outside debug
  // mode one pass that moves them does.
  if (debug)
    IndexSort(index);
  else
    IndexMoveBlanksToTheirPlace(index);
  if (debug) {
    WriteLine(console, "rewriting index file");
    IndexWriteFile(index, ".ind");
  }
  return duplicates;
}

}  // namespace neb
