// Tests of the subject listing and the summary.
#include "organize/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "organize/organize_test_util.h"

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

class ListsTest : public MailTest {
 protected:
  void Run() { WriteLists(*index_, rec_, duplicates_, input_, output_); }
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
  IndexFirst(*index_);
  ASSERT_FALSE(IndexIsBlank(*index_));
  const std::string kept = SenderText(rec_);
  IndexNext(*index_);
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

}  // namespace
}  // namespace neb
