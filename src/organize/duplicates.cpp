// Duplicate removal: sort by the message key, then blank every entry whose
// key equals the next one's, so only the last copy of each run survives.
#include "organize/duplicates.h"

#include <algorithm>
#include <string>

#include "driver/console.h"
#include "store/dumps.h"
#include "util/text.h"

namespace neb {

namespace {

constexpr size_t kKeyRoom = 64;  // subject 30, date 6, time 8, size 4 and more

/// Replaces key with MessageKey(rec), reusing its room.
void MessageKeyInto(std::string& key, const HeaderRecord& rec) {
  key.clear();
  AppendPadRight(key, FieldView(rec.Subject), ' ', 30);
  UpperFrom(key, 0);
  AppendSortableDate(key, FieldView(rec.Date));
  key += FieldView(rec.Time);
  AppendIntText(key, GetTextSize(rec), 4);
}

/// Blanks every entry whose key equals the next one's, under the meter;
/// returns how many.
int32_t BlankDuplicates(MessageIndex& index) {
  ProgressStart(static_cast<int32_t>(IndexCount(index)));
  int32_t duplicates = 0;
  // Equal keys are equal entries: every key ends in the size's digits, so
  // zero-filling a shorter key never makes it match a longer one. The walk
  // compares entries and loads no record.
  for (size_t k = 1; k < IndexCount(index); ++k) {
    if (IndexKeysEqual(index, k - 1, k)) {
      IndexBlankAt(index, k - 1);
      ++duplicates;
    }
    ProgressStep(1);
  }
  IndexGoPastEnd(index);
  ProgressDone();
  return duplicates;
}

}  // namespace

std::string MessageKey(const HeaderRecord& rec) {
  std::string key;
  key.reserve(kKeyRoom);
  MessageKeyInto(key, rec);
  return key;
}

MessageSpans BuildMessageIndex(MessageIndex*& index, HeaderTable& table, const HeaderRecord& rec,
                               bool debug) {
  Say("");
  WriteLine("creating index");
  // rec is the table's record buffer: each positioning loads the record
  // the key function reads. The key function sees every record, so it
  // notes where each message lies for the output writer as well.
  MessageSpans spans(static_cast<size_t>(std::max(TableCount(table), 0)));
  IndexCreate(index, table, KeyIntoFunction([&rec, &table, &spans](std::string& key) {
    const auto recno = static_cast<size_t>(TableRecNo(table));
    if (recno < spans.size()) spans[recno] = {GetStart(rec), GetLength(rec)};
    MessageKeyInto(key, rec);
  }));
  IndexBuild(*index);
  IndexSort(*index);
  if (debug) {
    WriteLine("writing index file");
    IndexWriteFile(*index, ".ind");
  }
  return spans;
}

int32_t DeleteDuplicates(MessageIndex& index, const HeaderRecord& rec, const FileSpec& input,
                         const FileSpec& work, bool debug) {
  WriteLine("deleting duplicates");
  const int32_t duplicates = BlankDuplicates(index);
  if (duplicates == 0) return 0;
  WriteLine("found " + std::to_string(duplicates) + " duplicates");
  if (debug) WriteDuplicateList(index, rec, input, work);
  Say("resorting index");
  // Blank keys sort to the front, the kept keys keep their order. Only the
  // index file shows the order among the blanked entries, so outside debug
  // mode one pass that moves them does.
  if (debug)
    IndexSort(index);
  else
    IndexMoveBlanksToTheirPlace(index);
  if (debug) {
    WriteLine("rewriting index file");
    IndexWriteFile(index, ".ind");
  }
  return duplicates;
}

}  // namespace neb
