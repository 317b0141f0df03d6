// Tests of the subject listing and the summary.
#include "organize/lists.h"
#include "organize/lists_internal.h"

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "organize/organize_test_util.h"
#include "platform/files.h"
#include "platform/syscalls.h"
#include "util/dates.h"
#include "util/text.h"

namespace neb {
namespace {

using organize_test::MailTest;
using organize_test::Msg;

Msg Make(const std::string& subject, const std::string& date, const std::string& time,
         const std::string& suffix, const std::string& from, const std::string& id,
         bool marked = false) {
  Msg m;
  m.subject = subject;
  m.date = date;
  m.time = time;
  m.suffix = suffix;
  m.from = from;
  m.id = id;
  m.marked = marked;
  return m;
}

std::string Pad(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// ---- a reference: the lists built line by line in one walk of the index ----

/// A listing line as the plain procedure builds it, text by text.
std::string RefListingLine(const HeaderRecord& rec) {
  return "   " + FieldText(rec.Date) + "  " + FieldText(rec.Time) + " " +
         PadRight(FieldView(rec.TimeSuffix), ' ', 6) + "  " + (rec.Marked ? "\xFB" : " ") + "  " +
         FitText(SenderText(rec), 55);
}

/// The summary line of a group whose first record is rec, as the plain
/// procedure builds it: with a count of 0, then the count's first four
/// characters put in its place.
std::string RefSummaryLine(const HeaderRecord& rec, int32_t count) {
  std::string line = FitText(FieldText(rec.Subject), 25) + " " + IntText(0, 4) + " " +
                     FieldText(rec.Date) + " " + FieldText(rec.Time) + " " +
                     PadRight(FieldView(rec.TimeSuffix), ' ', 6) + " " +
                     FitText(SenderText(rec), 32);
  line.replace(26, 4, IntText(count, 4).substr(0, 4));
  return line;
}

/// Both files as one walk of the index writes them line by line through
/// text files, each piece they write noted: files ref.txt and ref.sub.
struct Reference {
  std::string listing, summary;
  size_t listing_before_close = 0;  // bytes written before the close wrote the rest
  size_t summary_before_close = 0;
};

// Writes per host file, noted by a hook on the seam (several threads).
std::mutex g_writes_lock;
std::map<std::string, std::vector<size_t>> g_writes;
// Bytes each file may take before its writes fail with ENOSPC (SIZE_MAX: no limit).
std::map<std::string, size_t> g_budgets;

std::string FileOf(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return "";
  const std::string path(target, static_cast<size_t>(n));
  return path.substr(path.find_last_of('/') + 1);
}

ssize_t NotingWrite(int fd, const void* buf, size_t count) {
  const std::string name = FileOf(fd);
  size_t allowed = count;
  {
    std::lock_guard<std::mutex> guard(g_writes_lock);
    auto budget = g_budgets.find(name);
    if (budget != g_budgets.end()) {
      if (budget->second == 0) {
        errno = ENOSPC;
        return -1;
      }
      allowed = std::min(count, budget->second);
      budget->second -= allowed;
    }
  }
  const ssize_t n = ::write(fd, buf, allowed);
  if (n > 0) {
    std::lock_guard<std::mutex> guard(g_writes_lock);
    g_writes[name].push_back(static_cast<size_t>(n));
  }
  return n;
}

void NoteWrites() {
  {
    std::lock_guard<std::mutex> guard(g_writes_lock);
    g_writes.clear();
    g_budgets.clear();
  }
  platform::Sys().write = NotingWrite;
}

void RefLine(platform::TextFile& t, const std::string& line) {
  platform::TextWriteLine(t, line);
  ASSERT_EQ(platform::IOResult(), 0);
}

void RefHead(platform::TextFile& t, const std::string& word, const FileSpec& input, int32_t kept,
             const std::vector<std::string>& columns) {
  RefLine(t, "");
  RefLine(t, word + " for " + FileSpecName(input) + " - " + TodayText() + " - " + NowText());
  RefLine(t, std::to_string(kept) + " records");
  RefLine(t, "");
  for (const std::string& line : columns) RefLine(t, line);
}

/// The lists as the plain procedure builds them: a walk of the index,
/// blanked entries passed over, a group per run of byte-equal subjects.
Reference BuildReference(MessageIndex& index, HeaderRecord& rec, int32_t duplicates,
                         const FileSpec& input, const testing::TempDir& dir) {
  NoteWrites();
  platform::TextFile list, summary;
  platform::TextCreate(list, dir.Dos("ref.txt"), platform::FileModes{});
  platform::TextCreate(summary, dir.Dos("ref.sub"), platform::FileModes{});
  EXPECT_EQ(platform::IOResult(), 0);
  const int32_t kept = static_cast<int32_t>(IndexCount(index)) - duplicates;
  RefHead(list, "Listing", input, kept,
          {"Subject", "   Date       Time                From",
           "   ---------  ---------------  -  ---------------------------------------------"});
  RefHead(summary, "Summary", input, kept,
          {"Subject                   Msgs Date      Time            From",
           "------------------------- ---- --------- --------------- --------------------------------"});
  auto skip_blanked = [&] {
    while (!IndexEof(index) && IndexIsBlank(index)) IndexNext(index, RecordBytes(rec));
  };
  IndexFirst(index, RecordBytes(rec));
  skip_blanked();
  while (!IndexEof(index)) {
    const std::string subject = FieldText(rec.Subject);
    const HeaderRecord first = rec;
    RefLine(list, subject);
    int32_t count = 0;
    while (!IndexEof(index) && FieldText(rec.Subject) == subject) {
      RefLine(list, RefListingLine(rec));
      ++count;
      IndexNext(index, RecordBytes(rec));
      skip_blanked();
    }
    RefLine(list, "");
    RefLine(summary, RefSummaryLine(first, count));
  }
  platform::TextClose(summary);
  platform::TextClose(list);
  EXPECT_EQ(platform::IOResult(), 0);
  platform::ResetSyscalls();
  Reference ref;
  ref.listing = testing::ReadFile(dir.Host("ref.txt"));
  ref.summary = testing::ReadFile(dir.Host("ref.sub"));
  std::lock_guard<std::mutex> guard(g_writes_lock);
  ref.listing_before_close = ref.listing.size() - g_writes["ref.txt"].back();
  ref.summary_before_close = ref.summary.size() - g_writes["ref.sub"].back();
  return ref;
}

/// Messages with every field at its edges: subjects empty, blank, cut in
/// the summary, at the field's length, differing in letter case only, with
/// trailing blanks, or beginning below a blank (before the blanked
/// duplicates); senders cut in both files or empty; dates and times short,
/// long or empty; suffixes empty or six long; marked ones; duplicates.
std::vector<Msg> EdgeMessages(size_t count, uint32_t seed) {
  const std::vector<std::string> subjects = {
      "",
      " ",
      "Modem settings",
      "modem settings",
      "MODEM SETTINGS",
      "A subject that is longer than twenty-five",
      std::string(60, 'S'),
      "Exactly twenty-five chars",
      "Exactly twenty-six chars!!",
      "Trailing blanks   ",
      "\tTabbed",
      "\x01Low",
      "\xE9t\xE9 \xFB",
  };
  const std::vector<std::string> names = {"", "Al", std::string(50, 'n'), "Maximilian Bartholomew Fitzgerald-Worthington",
                                          "Ann Other"};
  const std::vector<std::string> ids = {"", "7,7", "12345,67890", "76543,2101"};
  const std::vector<std::string> dates = {"05-Mar-93", "5-Mar-93", "", "01-Jan-00"};
  const std::vector<std::string> times = {"14:05:00", "09:00", "", "23:59:59"};
  const std::vector<std::string> suffixes = {"EST", "", "ABCDEF", "---"};
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::vector<Msg> msgs;
  while (msgs.size() < count) {
    if (!msgs.empty() && rng() % 8 == 0) {
      msgs.push_back(msgs[rng() % msgs.size()]);  // a duplicate, blanked by the sort
      continue;
    }
    Msg m;
    m.subject = pick(subjects);
    if (rng() % 3 == 0) m.subject += " " + std::to_string(rng() % 40);
    m.date = pick(dates);
    m.time = pick(times);
    m.suffix = pick(suffixes);
    m.from = pick(names);
    m.id = pick(ids);
    m.marked = rng() % 5 == 0;
    m.body = "Body " + std::to_string(msgs.size()) + "\r\n";
    msgs.push_back(m);
  }
  return msgs;
}

class ListsTest : public MailTest {
 protected:
  void Run() { WriteLists(console_, *index_, duplicates_, input_, output_); }
  void RunWith(const ListsWork& work) {
    WriteListsWith(console_, *index_, duplicates_, input_, output_, work);
  }
  std::string Listing() { return testing::ReadFile(dir_.Host("m.txt")); }
  std::string Summary() { return testing::ReadFile(dir_.Host("m.sub")); }
};

TEST_F(ListsTest, WritesBothFilesGroupedBySubject) {
  const std::string long_name = "Maximilian Bartholomew Fitzgerald-Worthington";
  Build({
      Make("Modem settings", "04-Feb-93", "08:01:30", "EST", "John Smith", "12345,678"),
      Make("Modem settings", "02-Feb-93", "10:15:00", "PST", "Ann Other", "7,7", true),
      Make("modem settings", "05-Feb-93", "09:00:00", "---", "John Smith", "12345,678"),
      Make("A subject that is longer than twenty-five", "05-Mar-93", "14:05:00", "EST",
           long_name, "76543,2101"),
      Make("Modem settings", "04-Feb-93", "08:01:30", "EST", "John Smith", "12345,678"),
  });
  testing::WriteFile(dir_.Host("m.txt"), std::string(5000, 'j'));  // replaced, not appended
  testing::WriteFile(dir_.Host("m.sub"), std::string(5000, 'j'));
  Sort();
  ASSERT_EQ(duplicates_, 1);
  Run();

  const std::string stamp = FileSpecName(input_) + " - 03/05/93 - 14:05:09";
  EXPECT_EQ(Listing(),
            Lines({
                "",
                "Listing for " + stamp,
                "4 records",
                "",
                "Subject",
                "   Date       Time                From",
                "   ---------  ---------------  -  ---------------------------------------------",
                "A subject that is longer than twenty-five",
                "   05-Mar-93  14:05:00 EST        " + long_name + " [76543,2\x10",
                "",
                "Modem settings",
                "   02-Feb-93  10:15:00 PST     \xFB  " + Pad("Ann Other [7,7]", 55),
                "   04-Feb-93  08:01:30 EST        " + Pad("John Smith [12345,678]", 55),
                "",
                "modem settings",
                "   05-Feb-93  09:00:00 ---        " + Pad("John Smith [12345,678]", 55),
                "",
            }));
  EXPECT_EQ(Summary(),
            Lines({
                "",
                "Summary for " + stamp,
                "4 records",
                "",
                "Subject                   Msgs Date      Time            From",
                "------------------------- ---- --------- --------------- --------------------------------",
                "A subject that is longer\x10    1 05-Mar-93 14:05:00 EST    "
                "Maximilian Bartholomew Fitzgera\x10",
                "Modem settings               2 02-Feb-93 10:15:00 PST    " +
                    Pad("Ann Other [7,7]", 32),
                "modem settings               1 05-Feb-93 09:00:00 ---    " +
                    Pad("John Smith [12345,678]", 32),
            }));
  EXPECT_EQ(Console(), "creating index\ndeleting duplicates\nfound 1 duplicates\n"
                       "writing list to " + testing::TempDir::DosOf(dir_.Host("m.txt")) +
                       ", summary to " + testing::TempDir::DosOf(dir_.Host("m.sub")) + "\n");
}

TEST_F(ListsTest, ABlankedEntryBehindASubjectBelowBlankStaysOut) {
  // A tab sorts before the blanks of a blanked key, so the duplicate's
  // blanked entry stands behind its kept copy, not at the front.
  Build({Make("\tTabbed", "05-Mar-93", "14:05:00", "EST", "Ann", "1,1"),
         Make("\tTabbed", "05-Mar-93", "14:05:00", "EST", "Bob", "2,2"),
         Make("Other", "05-Mar-93", "14:05:00", "EST", "Cy", "3,3")});
  Sort();
  IndexFirst(*index_, Into());
  ASSERT_FALSE(IndexIsBlank(*index_));
  const std::string kept = SenderText(rec_);
  IndexNext(*index_, Into());
  ASSERT_TRUE(IndexIsBlank(*index_));
  const std::string dropped = SenderText(rec_);
  Run();
  const std::string listing = Listing();
  EXPECT_NE(listing.find("\r\n2 records\r\n"), std::string::npos) << listing;
  const std::string group = "\r\n\tTabbed\r\n   05-Mar-93  14:05:00 EST        " +
                            Pad(kept, 55) + "\r\n\r\nOther\r\n";
  EXPECT_NE(listing.find(group), std::string::npos) << listing;
  EXPECT_EQ(listing.find(dropped), std::string::npos) << listing;
  EXPECT_NE(Summary().find("\r\n\tTabbed                      1 "), std::string::npos) << Summary();
}

TEST_F(ListsTest, ListingLineShowsTheMarkAndCutsTheSender) {
  HeaderRecord rec{};
  SetFieldText(rec.Date, "05-Mar-93");
  SetFieldText(rec.Time, "14:05:00");
  SetFieldText(rec.TimeSuffix, "EST");
  SetFieldText(rec.FromName, std::string(50, 'n'));
  SetFieldText(rec.FromId, "1,2");
  rec.Marked = 1;
  EXPECT_EQ(ListingLine(rec),
            "   05-Mar-93  14:05:00 EST     \xFB  " + std::string(50, 'n') + " [1,\x10");
  rec.Marked = 0;
  SetFieldText(rec.FromName, "Al");
  EXPECT_EQ(ListingLine(rec), "   05-Mar-93  14:05:00 EST        " + Pad("Al [1,2]", 55));
}

/// A record as a table file may hold it: every length byte anything from 0
/// to 255, past its field too, and the bytes behind each text left as they
/// were; texts of blanks, code page 437 bytes, cut markers and brackets;
/// marks other than 1.
HeaderRecord TrickyRecord(std::mt19937& rng) {
  static const char kBytes[] = {' ',    ' ',    'a',    'Z',    '0',  '[',  ']',
                                ',',    '\x10', '\xFB', '\xE9', '\xFF', '\0', '\t'};
  HeaderRecord rec;
  auto fill = [&](auto& field) {
    constexpr size_t kMax = sizeof field - 1;
    for (size_t i = 1; i <= kMax; ++i)
      field[i] = static_cast<uint8_t>(kBytes[rng() % sizeof kBytes]);
    const uint32_t way = rng() % 5;
    field[0] = static_cast<uint8_t>(way == 0   ? 0
                                    : way == 1 ? kMax
                                    : way == 2 ? kMax + 1 + rng() % (255 - kMax)
                                               : rng() % (kMax + 1));
  };
  fill(rec.Date);
  fill(rec.Time);
  fill(rec.TimeSuffix);
  fill(rec.FromName);
  fill(rec.FromId);
  fill(rec.Subject);
  const uint8_t marks[] = {0, 1, 2, 0xFF};
  rec.Marked = marks[rng() % 4];
  for (uint8_t& b : rec.Start) b = static_cast<uint8_t>(rng());
  for (uint8_t& b : rec.Length) b = static_cast<uint8_t>(rng());
  for (uint8_t& b : rec.TextSize) b = static_cast<uint8_t>(rng());
  return rec;
}

TEST(ListLinesTest, TrickyRecordsGiveThePlainFormattingsLines) {
  const int32_t counts[] = {0, 1, 7, 10, 99, 100, 999, 1000, 9999, 10000, 12345, INT32_MAX};
  std::mt19937 rng(21);
  for (int i = 0; i < 6000; ++i) {
    const HeaderRecord rec = TrickyRecord(rng);
    ASSERT_EQ(ListingLine(rec), RefListingLine(rec)) << "record " << i;
    const int32_t count = counts[static_cast<size_t>(i) % std::size(counts)];
    ASSERT_EQ(SummaryLine(rec, count), RefSummaryLine(rec, count)) << "record " << i;
  }
}

// Ranges split groups anywhere, the formatters finish out of order, and the
// files must still be the plain walk's, byte for byte.
TEST_F(ListsTest, EveryShareOutWritesThePlainWalksFiles) {
  Build(EdgeMessages(2500, 1));
  Sort();
  ASSERT_GT(duplicates_, 100);
  const Reference ref = BuildReference(*index_, rec_, duplicates_, input_, dir_);
  const struct {
    size_t range_entries;
    unsigned helpers;
    bool writer_threads;
  } cases[] = {
      {1, 0, false}, {1, 3, true}, {2, 0, true}, {3, 5, true},
      {7, 2, true},  {64, 1, false}, {100000, 3, true}, {2048, 0, true},
  };
  for (const auto& c : cases) {
    RunWith({c.range_entries, c.helpers, c.writer_threads});
    const std::string what = std::to_string(c.range_entries) + " entries a range, " +
                             std::to_string(c.helpers) + " helpers";
    ASSERT_EQ(Listing(), ref.listing) << what;
    ASSERT_EQ(Summary(), ref.summary) << what;
    EXPECT_TRUE(IndexEof(*index_)) << what;
  }
  RunWith(DefaultListsWork(pool_));
  EXPECT_EQ(Listing(), ref.listing);
  EXPECT_EQ(Summary(), ref.summary);
}

// Records that only the table file holds are reached through the table,
// on the caller's thread alone, with the same files.
TEST_F(ListsTest, RecordsOutsideMemoryGiveTheSameFiles) {
  Build(EdgeMessages(900, 2));
  Sort();
  const Reference ref = BuildReference(*index_, rec_, duplicates_, input_, dir_);
  // Each page visited once leaves the cache for good: at the end only the
  // last one is in memory.
  TableLimitCache(*table_, 0);
  for (int32_t n = 0; n < TableCount(*table_); ++n) TableGoTo(*table_, n, Into());
  ASSERT_EQ(TableCachedPages(*table_), 0u);
  RunWith({5, 3, true});
  EXPECT_EQ(Listing(), ref.listing);
  EXPECT_EQ(Summary(), ref.summary);
}

/// Over 1 MiB in each file, and a group of more than 9,999 messages that
/// spans many ranges.
std::vector<Msg> LargeMessages() {
  std::vector<Msg> msgs;
  for (int i = 0; i < 12500; ++i) {
    Msg m;
    m.subject = "Subject number " + std::to_string(i * 7919 % 12500);
    m.from = "Sender " + std::to_string(i);
    m.body = "x\r\n";
    msgs.push_back(m);
  }
  for (int i = 0; i < 10001; ++i) {
    Msg m;
    m.subject = "Crowded";
    char time[16];
    snprintf(time, sizeof time, "%02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
    m.time = time;
    m.body = "y\r\n";
    msgs.push_back(m);
  }
  return msgs;
}

TEST_F(ListsTest, LargeListsMatchThePlainWalkInEveryPiece) {
  Build(LargeMessages());
  Sort();
  const Reference ref = BuildReference(*index_, rec_, duplicates_, input_, dir_);
  ASSERT_GT(ref.listing_before_close, 0u);
  ASSERT_GT(ref.summary_before_close, 0u);
  ASSERT_NE(ref.summary.find("\r\nCrowded                   1000 "), std::string::npos);
  for (const ListsWork& work :
       {ListsWork{97, 3, true}, ListsWork{2048, 3, true}, ListsWork{4096, 0, false}}) {
    NoteWrites();
    RunWith(work);
    platform::ResetSyscalls();
    EXPECT_EQ(Listing(), ref.listing);
    EXPECT_EQ(Summary(), ref.summary);
    // What the text files write at their close is written at the close, the
    // summary's first: the last pieces are the reference's.
    std::lock_guard<std::mutex> guard(g_writes_lock);
    EXPECT_EQ(g_writes["m.txt"].back(), ref.listing.size() - ref.listing_before_close);
    EXPECT_EQ(g_writes["m.sub"].back(), ref.summary.size() - ref.summary_before_close);
  }
}

// A disk that fills while the lists are written stops the run as the plain
// walk would: a line's write is the run-time stop 101, the close's write is
// the problem closing that file; what is on disk is a true prefix.
TEST_F(ListsTest, AFullDiskStopsAsTheLineByLineFilesWould) {
  Build(LargeMessages());
  Sort();
  const Reference ref = BuildReference(*index_, rec_, duplicates_, input_, dir_);
  // The names in the messages, as patterns.
  const std::string list_name = ".*\\\\m\\.txt", summary_name = ".*\\\\m\\.sub";
  struct Case {
    std::string file;
    size_t budget;
    int exit_code;
    std::string message;
  };
  const size_t list_pieces = ref.listing_before_close, summary_pieces = ref.summary_before_close;
  const std::vector<Case> cases = {
      {"m.txt", 0, 101, "Runtime error 101"},
      {"m.txt", list_pieces / 2, 101, "Runtime error 101"},
      {"m.txt", list_pieces - 1, 101, "Runtime error 101"},
      {"m.txt", list_pieces, 1, "problem closing " + list_name},
      {"m.txt", ref.listing.size() - 1, 1, "problem closing " + list_name},
      {"m.sub", summary_pieces - 1, 101, "Runtime error 101"},
      {"m.sub", summary_pieces, 1, "problem closing " + summary_name},
      {"m.sub", ref.summary.size() - 1, 1, "problem closing " + summary_name},
  };
  for (const ListsWork& work : {ListsWork{97, 3, true}, ListsWork{2048, 2, true}}) {
    for (const Case& c : cases) {
      const std::string what = c.file + " full at " + std::to_string(c.budget) + ", " +
                               std::to_string(work.helpers) + " helpers";
      EXPECT_EXIT(
          {
            testing::ShowConsoleOn(console_, 2);
            NoteWrites();
            g_budgets[c.file] = c.budget;
            RunWith(work);
          },
          ::testing::ExitedWithCode(c.exit_code), c.message)
          << what;
      const std::string listing = Listing(), summary = Summary();
      EXPECT_EQ(listing, ref.listing.substr(0, listing.size())) << what;
      EXPECT_EQ(summary, ref.summary.substr(0, summary.size())) << what;
      EXPECT_EQ((c.file == "m.txt" ? listing : summary).size(), c.budget) << what;
      if (c.file == "m.txt" && c.exit_code == 1) {
        EXPECT_EQ(summary, ref.summary) << what;
      }
    }
  }
}

}  // namespace
}  // namespace neb
