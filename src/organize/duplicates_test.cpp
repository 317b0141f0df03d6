// Tests of the message key and of duplicate removal.
#include "organize/duplicates.h"
#include "organize/duplicates_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "organize/organize_test_util.h"
#include "util/text.h"

namespace neb {
namespace {

using organize_test::MailTest;
using organize_test::Msg;

// The 17-character subject is filled with 13 blanks to 30, the date becomes 6 digits and the size
// is right-aligned in 4 columns: 30 + 6 + 8 + 4 = 48.
TEST(MessageKeyTest, JoinsSubjectDateTimeAndSize) {
  HeaderRecord rec{};
  SetFieldText(rec.Subject, "Re: Meeting notes");
  SetFieldText(rec.Date, "05-Mar-93");
  SetFieldText(rec.Time, "14:05:00");
  SetTextSize(rec, 812);
  EXPECT_EQ(MessageKey(rec), "RE: MEETING NOTES" + std::string(13, ' ') + "930305" + "14:05:00" + " 812");
  EXPECT_EQ(MessageKey(rec).size(), 48u);
}

// The size's width of 4 is a minimum. 12345 takes five digits, so this key reaches
// kLongestMessageKey, 49 bytes.
TEST(MessageKeyTest, CutsTheSubjectAt30AndWidensLargeSizes) {
  HeaderRecord rec{};
  SetFieldText(rec.Subject, "abcdefghijklmnopqrstuvwxyz0123456789");
  SetFieldText(rec.Date, "31-dec-99");
  SetFieldText(rec.Time, "23:59:59");
  SetTextSize(rec, 12345);
  EXPECT_EQ(MessageKey(rec), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123" "991231" "23:59:59" "12345");
}

TEST(MessageKeyTest, IsItsFourPartsJoinedForAnyFieldContents) {
  // Fields of every length, letters of both cases, bytes above 0x7F,
  // months written any way and sizes of one to five digits.
  std::mt19937 random(31);
  const std::string letters = "abcxyzABCXYZ019 -:,\x7F\x80\xE9\xFF";
  auto text = [&](size_t most) {
    std::string t;
    for (size_t n = random() % (most + 1); n > 0; --n) t += letters[random() % letters.size()];
    return t;
  };
  const char* months[] = {"Jan", "feb", "MAR", "dEc", "N,F", "Xyz", ""};
  for (int round = 0; round < 5000; ++round) {
    HeaderRecord rec{};
    SetFieldText(rec.Subject, text(60));
    // Two rounds in three get a date in day-month-year form, often with a bad month or year; the
    // third gets up to 10 arbitrary bytes.
    const std::string date =
        round % 3 ? std::to_string(10 + random() % 20) + "-" + months[random() % 7] + "-" + text(3) : text(10);
    SetFieldText(rec.Date, date);
    SetFieldText(rec.Time, text(8));
    // Odd rounds draw up to 99999, and the cast wraps what 16 bits cannot hold: 70000 becomes
    // 4464.
    SetTextSize(rec, static_cast<uint16_t>(random() % (round % 2 ? 100000 : 100)));
    // The expected key is built from the fields read back, not from the generated text, so
    // whatever SetFieldText cuts off is missing on both sides.
    const std::string want = UpperText(PadRight(FieldText(rec.Subject), ' ', 30)) +
                             SortableDate(FieldText(rec.Date)) + FieldText(rec.Time) +
                             IntText(GetTextSize(rec), 4);
    ASSERT_EQ(MessageKey(rec), want) << "round " << round;
  }
}

class DuplicatesTest : public MailTest {};

Msg WithSubject(const std::string& subject) {
  Msg m;
  m.subject = subject;
  return m;
}

// Applies one edit to a default message, so that a pair differs only in what the lambda touches.
template <typename Change>
Msg Changed(Change change) {
  Msg m;
  change(m);
  return m;
}

struct PairCase {
  const char* name;
  Msg a, b;
  bool duplicates;
};

// Only subject, date, time and size may tell two messages apart. The true cases vary something
// outside the key, or something the key drops by upper-casing, cutting at 30 or filling with
// blanks.
TEST_F(DuplicatesTest, TwoMessagesAreDuplicatesWhenTheirKeysAgree) {
  const std::string s30(30, 's');
  const PairCase cases[] = {
      {"identical", Msg{}, Msg{}, true},
      {"other sender", Msg{}, Changed([](Msg& m) { m.from = "Ann Other"; m.id = "7,7"; }), true},
      {"subject letter case", WithSubject("Hello"), WithSubject("HELLO"), true},
      {"subject differs after 30", WithSubject(s30 + "one"), WithSubject(s30 + "two"), true},
      {"trailing blanks within 30", WithSubject("Hello"), WithSubject("Hello   "), true},
      {"suffix and mark", Msg{}, Changed([](Msg& m) { m.suffix = "PST"; m.marked = true; }), true},
      {"body one character more", Msg{}, Changed([](Msg& m) { m.body = "Hi there!.\r\n"; }), false},
      {"other date", Msg{}, Changed([](Msg& m) { m.date = "06-Mar-93"; }), false},
      {"other time", Msg{}, Changed([](Msg& m) { m.time = "14:05:01"; }), false},
      {"subject differs in a non-letter", WithSubject("Hello"), WithSubject("Hello!"), false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    Build({c.a, c.b});
    Sort();
    EXPECT_EQ(duplicates_, c.duplicates ? 1 : 0);
    EXPECT_EQ(Kept().size(), c.duplicates ? 1u : 2u);
    // Each round builds a new pair, so this one is released first, the index before the table it
    // refers to.
    IndexFree(index_);
    TableFree(table_);
  }
}

// An entry is blanked when its key equals the next one's, so the last of a run stays. Which
// message that is depends on how the sort arranges equal keys: {0} for two but {2} for three. A
// different sort algorithm may change these values without breaking duplicate removal.
TEST_F(DuplicatesTest, TheEntryTheSortLeavesLastSurvives) {
  Build({Msg{}, Msg{}});
  Sort();
  EXPECT_EQ(Kept(), std::vector<int32_t>{0});
  IndexFree(index_);
  TableFree(table_);

  Build({Msg{}, Msg{}, Msg{}});
  Sort();
  EXPECT_EQ(duplicates_, 2);
  EXPECT_EQ(Kept(), std::vector<int32_t>{2});
}

// A blanked key sorts before keys that start with a letter, so the two blanked entries lead after
// the second sort.
TEST_F(DuplicatesTest, BlankedEntriesGoToTheFrontAndTheRestKeepKeyOrder) {
  Msg zebra, apple, mango;
  zebra.subject = "Zebra";
  apple.subject = "apple";
  mango.subject = "Mango";
  Build({zebra, apple, mango, apple, zebra});
  Sort();
  EXPECT_EQ(duplicates_, 2);
  IndexFirst(*index_, Into());
  EXPECT_TRUE(IndexIsBlank(*index_));
  IndexNext(*index_, Into());
  EXPECT_TRUE(IndexIsBlank(*index_));
  std::vector<std::string> subjects;
  // The two blanked entries are already passed, so the first step here lands on the first kept
  // one.
  for (IndexNext(*index_, Into()); !IndexEof(*index_); IndexNext(*index_, Into())) {
    EXPECT_FALSE(IndexIsBlank(*index_));
    subjects.push_back(FieldText(rec_.Subject));
  }
  // Keys are upper-cased, which puts "apple" before "Mango"; the records themselves keep their
  // letter case.
  EXPECT_EQ(subjects, (std::vector<std::string>{"apple", "Mango", "Zebra"}));
}

// The whole output is compared, so an extra empty line or a "resorting index" line would fail
// here.
TEST_F(DuplicatesTest, QuietModeKeepsThePhaseLines) {
  Build({Msg{}, Msg{}});
  Sort();
  EXPECT_EQ(Console(), "creating index\ndeleting duplicates\nfound 1 duplicates\n");
}

TEST_F(DuplicatesTest, ChattyModeAddsTheEmptyLineAndResorting) {
  SetModes(false, debug_);
  Build({Msg{}, Msg{}, Msg{}});
  Sort();
  std::string out = Console();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("\ncreating index\ndeleting duplicates\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nfound 2 duplicates\nresorting index\n"), std::string::npos) << out;
}

// A single entry has no next one to equal. Chatty mode is on because quiet mode would hide the
// resorting line anyway.
TEST_F(DuplicatesTest, NoDuplicatesNoFoundLineAndNoResort) {
  SetModes(false, debug_);
  Build({Msg{}});
  Sort();
  EXPECT_EQ(duplicates_, 0);
  std::string out = Console();
  EXPECT_EQ(out.find("found"), std::string::npos) << out;
  EXPECT_EQ(out.find("resorting"), std::string::npos) << out;
}

TEST_F(DuplicatesTest, DebugModeRewritesTheIndexFileAfterTheResort) {
  SetModes(quiet_, true);
  Msg other;
  other.subject = "Other";
  Build({Msg{}, other, Msg{}});
  Sort();
  std::string ind = testing::ReadFile(dir_.Host("m.ind"));
  // Each entry takes 52 bytes, the 48-byte key and 4 more, so entries start at 0, 52 and 104. A
  // wrong size must stop the test, as substr throws when it starts past the end.
  ASSERT_EQ(ind.size(), 3u * 52);
  EXPECT_EQ(ind.substr(0, 48), std::string(48, ' '));  // the blanked entry leads
  EXPECT_EQ(ind.substr(52, 5), "HELLO");
  EXPECT_EQ(ind.substr(104, 5), "OTHER");
  std::string out = Console();
  EXPECT_NE(out.find("writing index file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rewriting index file\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace neb
