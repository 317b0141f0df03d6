// Duplicate removal: sort by the message key, then blank every entry whose
// key equals the next one's, so only the last copy of each run survives.
#include "organize/duplicates.h"

#include <string>
#include <utility>

#include "driver/console.h"
#include "driver/options.h"
#include "store/dumps.h"
#include "util/text.h"

namespace neb {

int32_t DuplicateCount = 0;

std::string MessageKey(const HeaderRecord& rec) {
  return UpperText(PadRight(FieldText(rec.Subject), ' ', 30)) +
         SortableDate(FieldText(rec.Date)) + FieldText(rec.Time) +
         IntText(GetTextSize(rec), 4);
}

void BuildMessageIndex(MessageIndex*& index, HeaderTable& table,
                       const HeaderRecord& rec) {
  Say("");
  WriteLine("creating index");
  // rec is the table's record buffer: each positioning loads the record
  // the key function reads.
  IndexCreate(index, table, [&rec] { return MessageKey(rec); });
  IndexBuild(*index);
  IndexSort(*index);
  if (Options().Debug) {
    WriteLine("writing index file");
    IndexWriteFile(*index, ".ind");
  }
}

void DeleteDuplicates(MessageIndex& index, const HeaderRecord& rec,
                      const FileSpec& input) {
  WriteLine("deleting duplicates");
  ProgressStart(static_cast<int32_t>(IndexCount(index)));
  DuplicateCount = 0;
  IndexFirst(index);
  // Whole keys are rebuilt from the records, never read from the entries,
  // so a key longer than the entry's key part still compares in full.
  std::string previous = MessageKey(rec);
  IndexNext(index);
  while (!IndexEof(index)) {
    std::string key = MessageKey(rec);
    if (key == previous) {
      IndexBlankPrevious(index);
      ++DuplicateCount;
    }
    ProgressStep(1);
    previous = std::move(key);
    IndexNext(index);
  }
  ProgressDone();
  if (DuplicateCount == 0) return;

  WriteLine("found " + std::to_string(DuplicateCount) + " duplicates");
  if (Options().Debug) WriteDuplicateList(index, rec, input, Options().WorkSpec);
  Say("resorting index");
  // Blank keys sort to the front, the kept keys keep their order.
  IndexSort(index);
  if (Options().Debug) {
    WriteLine("rewriting index file");
    IndexWriteFile(index, ".ind");
  }
}

}  // namespace neb
